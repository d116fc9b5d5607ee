// Unit tests of libtelemetry: record validation, configuration and delivery
// into a journal directory of the test's own.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "telemetry.h"

namespace {

// Drives the library's C calls against a fresh temporary directory for each test, then reads back
// the journal and record files they leave. The fixture writes a configuration that points
// journal_dir into that directory and selects it before the test body runs; tests switch the
// library's current configuration through use_config. make creates a record, and send takes one
// through payload, delivery and release. The results are checked by splitting the journal at line
// feeds and each line at the 0x1e separator. Strings are copied into locals first because the
// library takes non-const char pointers.
std::string read_file(const std::string &path)
{
	// A file that can't be opened reads as an empty string, so a missing journal shows up as a
	// wrong line count, not as an error here.
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

void write_file(const std::string &path, const std::string &text)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << text;
}

std::vector<std::string> split(const std::string &s, char sep)
{
	std::vector<std::string> out;
	std::string cur;
	for (char c : s) {
		if (c == sep) {
			out.push_back(cur);
			cur.clear();
		} else {
			cur += c;
		}
	}
	// The last piece is pushed even when it is empty: "a\nb\n" gives "a", "b" and "", and an empty
	// string gives one empty piece. The line counts in the tests below are therefore one more than
	// the number of lines.
	out.push_back(cur);
	return out;
}

std::vector<std::string> dir_entries(const std::string &path)
{
	std::vector<std::string> out;
	DIR *d = opendir(path.c_str());
	// A directory that doesn't exist gives the same empty list as one with no entries.
	if (!d)
		return out;
	while (struct dirent *de = readdir(d))
		if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0)
			out.push_back(de->d_name);
	closedir(d);
	return out;
}

bool is_hex_id(const std::string &s)
{
	return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class TelemetryLib : public ::testing::Test {
protected:
	void SetUp() override
	{
		const char *base = getenv("TMPDIR");
		std::string tmpl = std::string(base && *base ? base : "/tmp") + "/telemetry-lib.XXXXXX";
		// mkdtemp replaces the X's in place, so tmpl holds the real directory name afterwards. It
		// needs a writable buffer, hence &tmpl[0].
		ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
		dir = tmpl;
		// Only the name is set here. The directory isn't created, so the first send has to make
		// it.
		journal_dir = dir + "/journal";
		use_config("record_retention_enabled=true\n");
	}

	void TearDown() override
	{
		std::string cmd = "rm -rf '" + dir + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}

	// Selects a configuration with the test's journal directory and the
	// given extra lines.
	void use_config(const std::string &extra)
	{
		std::string path = dir + "/telemetry.conf";
		write_file(path, "journal_dir=" + journal_dir + "\n" + extra);
		ASSERT_EQ(tm_set_config_file(&path[0]), 0);
	}

	// Uses a file of its own, so a refused text leaves telemetry.conf as use_config wrote it.
	// Returns the library's result unchecked, for tests that expect a refusal.
	int set_config_text(const std::string &text)
	{
		std::string path = dir + "/other.conf";
		write_file(path, text);
		return tm_set_config_file(&path[0]);
	}

	struct tm_record *make(const char *classification, uint32_t severity = 1)
	{
		struct tm_record *r = nullptr;
		std::string c = classification;
		// EXPECT, since gtest's ASSERT macros can't be used in a function that returns a value.
		// The caller owns the record and releases it with tm_free_record.
		EXPECT_EQ(tm_create_record(&r, severity, &c[0], 1), 0) << classification;
		return r;
	}

	std::string send(const char *payload)
	{
		struct tm_record *r = make("org.kaldorlinux/test/unit");
		std::string p = payload;
		EXPECT_EQ(tm_set_payload(r, &p[0]), 0);
		EXPECT_EQ(tm_send_record(r), 0);
		// The id is copied out before the record that holds it is freed.
		std::string id = r->record_id;
		tm_free_record(r);
		return id;
	}

	std::string dir;
	std::string journal_dir;
};

TEST_F(TelemetryLib, CreateChecksSeverityAndClassification)
{
	std::string part40(40, 'a');
	// Three parts of 40 and two slashes make 122 characters, the longest classification accepted
	// here. The refused cases put a 41st character in the first or the last part; empty parts, as
	// in "//", are accepted.
	std::string c122 = part40 + "/" + part40 + "/" + part40;
	struct {
		std::string classification;
		uint32_t severity;
		int want;
	} cases[] = {
		{"a/b/c", 1, 0},
		{"a/b/c", 4, 0},
		{c122, 2, 0},
		{"//", 1, 0},
		{"a/b/c", 0, -EINVAL},
		{"a/b/c", 5, -EINVAL},
		{c122 + "x", 1, -EINVAL},
		{part40 + "a/b/c", 1, -EINVAL},
		{"a/b/" + part40 + "a", 1, -EINVAL},
		{"a/b", 1, -EINVAL},
		{"a/b/c/d", 1, -EINVAL},
		{"", 1, -EINVAL},
		{"a/b/c\x1e" "d", 1, -EINVAL},
		{"a/b/c\nd", 1, -EINVAL},
		{"a/b/c\td", 1, -EINVAL},
		{"a/b/c\x7f", 1, -EINVAL},
		{"a/b/caf\xc3\xa9", 1, -EINVAL},
	};
	for (auto &c : cases) {
		// A non-null start value, so that finding null after a refusal proves the call cleared the
		// pointer.
		struct tm_record *r = reinterpret_cast<struct tm_record *>(1);
		std::string cl = c.classification;
		EXPECT_EQ(tm_create_record(&r, c.severity, &cl[0], 1), c.want)
			<< "classification '" << c.classification << "' severity " << c.severity;
		if (c.want == 0) {
			ASSERT_NE(r, nullptr);
			EXPECT_EQ(std::string(r->headers[1]), "classification: " + c.classification + "\n");
		} else {
			EXPECT_EQ(r, nullptr);
		}
		tm_free_record(r);
	}
	EXPECT_EQ(tm_create_record(nullptr, 1, const_cast<char *>("a/b/c"), 1), -EINVAL);
	struct tm_record *unset = nullptr;
	EXPECT_EQ(tm_create_record(&unset, 1, nullptr, 1), -EINVAL);
	EXPECT_EQ(unset, nullptr);
}

TEST_F(TelemetryLib, RecordHasFifteenHeaderLinesAndIds)
{
	struct tm_record *r = make("org.kaldorlinux/test/unit", 3);
	ASSERT_NE(r, nullptr);
	for (int i = 0; i < TM_HEADER_COUNT; i++) {
		ASSERT_NE(r->headers[i], nullptr);
		std::string h = r->headers[i];
		EXPECT_NE(h.find(": "), std::string::npos) << h;
		EXPECT_EQ(h.back(), '\n') << h;
		// The first line feed is also the last character, so each header is exactly one line.
		EXPECT_EQ(h.find('\n'), h.size() - 1) << h;
		EXPECT_EQ(h.find('\x1e'), std::string::npos) << h;
	}
	EXPECT_EQ(std::string(r->headers[2]), "severity: 3\n");
	// A new record already has an empty payload, not a null pointer, and may be sent without
	// tm_set_payload.
	EXPECT_EQ(std::string(r->payload), "");
	EXPECT_TRUE(is_hex_id(r->record_id));
	EXPECT_TRUE(is_hex_id(r->event_id));
	struct tm_record *other = make("org.kaldorlinux/test/unit");
	EXPECT_STRNE(r->record_id, other->record_id);
	tm_free_record(other);
	tm_free_record(r);
	tm_free_record(nullptr);
}

TEST_F(TelemetryLib, EventIdMustBe32LowerHexDigits)
{
	struct tm_record *r = make("a/b/c");
	std::string good = "0123456789abcdef0123456789abcdef";
	// One rule is broken at a time: upper case, 31 digits, 33 digits, a separator in a string of
	// the right length (31 + 1 = 32), and no digits.
	const char *bad[] = {
		"0123456789ABCDEF0123456789abcdef",
		"0123456789abcdef0123456789abcde",
		"0123456789abcdef0123456789abcdef0",
		"0123456789abcdef0123456789abcde\x1e",
		"",
	};
	for (const char *b : bad) {
		std::string id = b;
		EXPECT_EQ(tm_set_event_id(r, &id[0]), -EINVAL) << b;
	}
	EXPECT_EQ(tm_set_event_id(r, nullptr), -EINVAL);
	EXPECT_EQ(tm_set_event_id(r, &good[0]), 0);
	EXPECT_EQ(std::string(r->event_id), good);
	// Setting the id must also rewrite the last header line, or the stored record and the journal
	// would disagree.
	EXPECT_EQ(std::string(r->headers[TM_HEADER_COUNT - 1]), "event_id: " + good + "\n");
	tm_free_record(r);
}

TEST_F(TelemetryLib, PayloadUpTo8191Bytes)
{
	struct tm_record *r = make("a/b/c");
	// TM_PAYLOAD_MAX leaves room for the terminating null: one byte less is accepted, the full
	// number is refused.
	std::string fits(TM_PAYLOAD_MAX - 1, 'x');
	std::string too_long(TM_PAYLOAD_MAX, 'y');
	EXPECT_EQ(tm_set_payload(r, &fits[0]), 0);
	EXPECT_EQ(std::string(r->payload), fits);
	EXPECT_EQ(tm_set_payload(r, &too_long[0]), -EINVAL);
	EXPECT_EQ(std::string(r->payload), fits) << "a refused payload leaves the old one";
	EXPECT_EQ(tm_set_payload(r, nullptr), -EINVAL);
	EXPECT_EQ(tm_set_payload(nullptr, &fits[0]), -EINVAL);
	tm_free_record(r);
}

TEST_F(TelemetryLib, ConfigurationFileSelection)
{
	struct {
		const char *text;
		int want;
	} cases[] = {
		{"# comment\n\n  journal_dir = /tmp/x  \nrecord_retention_enabled=false\n", 0},
		{"record_retention_enabled=yes\ninject_send_error=0\n", 0},
		{"journal_dir=relative\n", -EINVAL},
		{"journal_dir=\n", -EINVAL},
		{"record_retention_enabled=maybe\n", -EINVAL},
		{"no equals sign\n", -EINVAL},
		{"unknown_setting=1\n", -EINVAL},
		{"inject_send_error=-3\n", -EINVAL},
	};
	for (auto &c : cases)
		EXPECT_EQ(set_config_text(c.text), c.want) << c.text;
	std::string missing = dir + "/missing.conf";
	EXPECT_EQ(tm_set_config_file(&missing[0]), -ENOENT);
	EXPECT_EQ(tm_set_config_file(&dir[0]), -EISDIR);
	EXPECT_EQ(tm_set_config_file(nullptr), -EINVAL);
}

TEST_F(TelemetryLib, RefusedConfigurationKeepsThePreviousOne)
{
	// The first line is valid and the second is not. Had the first been applied before the second
	// was refused, the send below would go to the other directory.
	EXPECT_NE(set_config_text("journal_dir=/nonexistent/elsewhere\nbogus\n"), 0);
	send("still here");
	EXPECT_EQ(split(read_file(journal_dir + "/journal"), '\n').size(), 2u);
}

TEST_F(TelemetryLib, SendAppendsOneJournalLineAndStoresTheRecord)
{
	struct tm_record *r = make("org.kaldorlinux/test/unit", 2);
	std::string ev = "ffeeddccbbaa99887766554433221100";
	// A payload may contain line feeds and the separator. Finding exactly five fields below shows
	// that it stays out of the journal line.
	std::string body = "line one\nline two\x1e with separator";
	ASSERT_EQ(tm_set_event_id(r, &ev[0]), 0);
	ASSERT_EQ(tm_set_payload(r, &body[0]), 0);
	ASSERT_EQ(tm_send_record(r), 0);

	std::string journal = read_file(journal_dir + "/journal");
	ASSERT_FALSE(journal.empty());
	EXPECT_EQ(journal.back(), '\n');
	// The final line feed is dropped first, or it would stick to the last field, the boot id.
	auto fields = split(journal.substr(0, journal.size() - 1), '\x1e');
	ASSERT_EQ(fields.size(), 5u) << journal;
	EXPECT_EQ(fields[0], r->record_id);
	EXPECT_EQ(fields[1], std::to_string(r->created));
	EXPECT_EQ(fields[2], "org.kaldorlinux/test/unit");
	EXPECT_EQ(fields[3], ev);
	EXPECT_EQ(fields[4], r->boot_id);
	// A UUID in text form: 32 hex digits and 4 hyphens.
	EXPECT_EQ(fields[4].size(), 36u);

	// A stored record is the header lines in order followed directly by the payload, with nothing
	// between or after them.
	std::string want;
	for (char *h : r->headers)
		want += h;
	want += body;
	EXPECT_EQ(read_file(journal_dir + "/records/" + r->record_id), want);
	struct stat st;
	ASSERT_EQ(stat((journal_dir + "/records/" + r->record_id).c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0644u);
	tm_free_record(r);
}

TEST_F(TelemetryLib, WithoutRetentionNoRecordFiles)
{
	use_config("record_retention_enabled=false\n");
	send("body");
	EXPECT_EQ(split(read_file(journal_dir + "/journal"), '\n').size(), 2u);
	EXPECT_TRUE(dir_entries(journal_dir + "/records").empty());
}

TEST_F(TelemetryLib, JournalWithoutFinalLineFeedDoesNotSwallowTheLine)
{
	mkdir(journal_dir.c_str(), 0755);
	write_file(journal_dir + "/journal", "broken tail without line feed");
	std::string id = send("x");
	auto lines = split(read_file(journal_dir + "/journal"), '\n');
	// The broken tail, the new line and the empty piece after the final line feed. Without a line
	// feed put in first, the new entry would be glued to the tail and there would be two.
	ASSERT_EQ(lines.size(), 3u);
	EXPECT_EQ(lines[0], "broken tail without line feed");
	EXPECT_EQ(split(lines[1], '\x1e')[0], id);
	EXPECT_EQ(lines[2], "");
}

TEST_F(TelemetryLib, InjectedErrorsReachTheCaller)
{
	// Made before any error is injected, because make expects success. Each use_config below
	// replaces the previous settings, so one injected error is active at a time.
	struct tm_record *r = make("a/b/c");
	std::string p = "x";
	use_config("inject_send_error=111\n");
	EXPECT_EQ(tm_send_record(r), -111);
	use_config("inject_payload_error=90\n");
	EXPECT_EQ(tm_set_payload(r, &p[0]), -90);
	use_config("inject_create_error=12\n");
	struct tm_record *none = reinterpret_cast<struct tm_record *>(1);
	EXPECT_EQ(tm_create_record(&none, 1, const_cast<char *>("a/b/c"), 1), -12);
	EXPECT_EQ(none, nullptr);
	tm_free_record(r);
	EXPECT_EQ(access((journal_dir + "/journal").c_str(), F_OK), -1) << "nothing was delivered";
}

TEST_F(TelemetryLib, UnwritableJournalDirectoryFails)
{
	write_file(dir + "/plainfile", "");
	std::string path = dir + "/telemetry.conf";
	write_file(path, "journal_dir=" + dir + "/plainfile\n");
	// The path is absolute, so the configuration is accepted; that it names a plain file only
	// comes out when a record is sent.
	ASSERT_EQ(tm_set_config_file(&path[0]), 0);
	struct tm_record *r = make("a/b/c");
	EXPECT_EQ(tm_send_record(r), -ENOTDIR);
	tm_free_record(r);
}

TEST_F(TelemetryLib, ConcurrentSendersWriteWholeLines)
{
	const int writers = 8, per_writer = 40;
	std::vector<pid_t> pids;
	for (int w = 0; w < writers; w++) {
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			// A failed gtest check in a child would not count in the parent, so failures are
			// counted and handed over in the exit status.
			int bad = 0;
			for (int i = 0; i < per_writer; i++) {
				struct tm_record *r = nullptr;
				char cl[] = "org.kaldorlinux/test/concurrent";
				// Lengths run from 100 to 450 bytes, each writer with its own letter from 'a' to
				// 'h'.
				std::string body(100 + 50 * w, 'a' + w);
				if (tm_create_record(&r, 1, cl, 1) || tm_set_payload(r, &body[0]) ||
				    tm_send_record(r))
					bad++;
				tm_free_record(r);
			}
			// Returning instead would run TearDown in the child and delete the directory the other
			// writers still use. _exit also skips flushing output buffers copied from the parent.
			_exit(bad ? 1 : 0);
		}
		pids.push_back(pid);
	}
	for (pid_t pid : pids) {
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	auto lines = split(read_file(journal_dir + "/journal"), '\n');
	// 8 writers with 40 records each make 320 lines, and the final line feed adds an empty piece:
	// 321.
	ASSERT_EQ(lines.size(), (size_t)(writers * per_writer + 1));
	EXPECT_EQ(lines.back(), "");
	lines.pop_back();
	for (auto &line : lines) {
		auto f = split(line, '\x1e');
		ASSERT_EQ(f.size(), 5u) << line;
		EXPECT_TRUE(is_hex_id(f[0])) << line;
		EXPECT_EQ(f[2], "org.kaldorlinux/test/concurrent");
		// 25 is the length of the first header line with its line feed.
		EXPECT_EQ(read_file(journal_dir + "/records/" + f[0]).substr(0, 25), "record_format_version: 1\n");
	}
	auto records = dir_entries(journal_dir + "/records");
	// 320 files also means that no two records shared an id, since the files are named by it.
	EXPECT_EQ(records.size(), (size_t)(writers * per_writer)) << "no temporary files left";
	for (auto &name : records)
		EXPECT_TRUE(is_hex_id(name)) << name;
}

}  // namespace
