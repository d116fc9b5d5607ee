// libtelemetry: record objects and their delivery into the telemetry journal.
//
// There is no daemon: tm_send_record does what the telemetry service does
// with a record it accepts. It appends one journal line
//
//   record_id RS time stamp RS classification RS event_id RS boot_id LF
//
// (RS = 0x1E) to <journal_dir>/journal and, with record retention enabled,
// stores the record (its header lines, then its payload) as
// <journal_dir>/records/<record_id>. Both writes are whole or nothing: the
// record file is written under a temporary name and renamed into place, and
// the journal line goes out in one write() under an exclusive lock, cut back
// if it could not be written in full.

#include "telemetry.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

constexpr char kRecordSeparator = '\x1e';
constexpr const char *kHexDigits = "0123456789abcdef";
constexpr const char *kDefaultJournalDir = "/var/log/telemetry";
constexpr const char *kBootIdPath = "/proc/sys/kernel/random/boot_id";

struct config {
	std::string journal_dir = kDefaultJournalDir;
	bool record_retention = false;
	int inject_create_error = 0;
	int inject_payload_error = 0;
	int inject_send_error = 0;
};

std::mutex config_lock;
config current_config;
bool config_loaded = false;

std::string trim(const std::string &s)
{
	const char *ws = " \t\r\n\v\f";
	size_t b = s.find_first_not_of(ws);
	if (b == std::string::npos)
		return "";
	size_t e = s.find_last_not_of(ws);
	return s.substr(b, e - b + 1);
}

bool has_control_chars(const char *s)
{
	for (; *s; s++) {
		unsigned char c = (unsigned char)*s;
		if (c < 0x20 || c == 0x7f)
			return true;
	}
	return false;
}

int parse_bool(const std::string &v, bool *out)
{
	if (v == "true" || v == "1" || v == "yes") {
		*out = true;
		return 0;
	}
	if (v == "false" || v == "0" || v == "no") {
		*out = false;
		return 0;
	}
	return -EINVAL;
}

int parse_errno(const std::string &v, int *out)
{
	char *end = nullptr;
	errno = 0;
	long n = strtol(v.c_str(), &end, 10);
	if (errno || end == v.c_str() || *end || n < 0 || n > 4095)
		return -EINVAL;
	*out = (int)n;
	return 0;
}

// One "key=value" line; blank lines and lines starting with '#' are skipped.
int apply_setting(config *cfg, const std::string &raw)
{
	std::string line = trim(raw);
	if (line.empty() || line[0] == '#')
		return 0;
	size_t eq = line.find('=');
	if (eq == std::string::npos)
		return -EINVAL;
	std::string key = trim(line.substr(0, eq));
	std::string value = trim(line.substr(eq + 1));
	if (key == "journal_dir") {
		if (value.empty() || value[0] != '/' || has_control_chars(value.c_str()))
			return -EINVAL;
		cfg->journal_dir = value;
		return 0;
	}
	if (key == "record_retention_enabled")
		return parse_bool(value, &cfg->record_retention);
	if (key == "inject_create_error")
		return parse_errno(value, &cfg->inject_create_error);
	if (key == "inject_payload_error")
		return parse_errno(value, &cfg->inject_payload_error);
	if (key == "inject_send_error")
		return parse_errno(value, &cfg->inject_send_error);
	return -EINVAL;
}

int read_config(const char *path, config *cfg)
{
	FILE *f = fopen(path, "re");
	if (!f)
		return -errno;
	struct stat st;
	if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
		fclose(f);
		return -EISDIR;
	}
	char *line = nullptr;
	size_t cap = 0;
	int ret = 0;
	while (getline(&line, &cap, f) >= 0) {
		ret = apply_setting(cfg, line);
		if (ret)
			break;
	}
	if (!ret && ferror(f))
		ret = -EIO;
	free(line);
	fclose(f);
	return ret;
}

// The settings in force; the default file is read on first use when no file
// was selected (a missing default file means built-in defaults).
int get_config(config *out)
{
	std::lock_guard<std::mutex> guard(config_lock);
	if (!config_loaded) {
		config cfg;
		int ret = read_config(TM_DEFAULT_CONFIG_FILE, &cfg);
		if (ret && ret != -ENOENT)
			return ret;
		current_config = ret ? config() : cfg;
		config_loaded = true;
	}
	*out = current_config;
	return 0;
}

// The settings for one operation, or the error that operation is set to
// fail with (the inject_* settings let tests reach the callers' failure
// paths).
int settings_for(int config::*injected, config *out)
{
	int ret = get_config(out);
	if (ret)
		return ret;
	return out->*injected ? -(out->*injected) : 0;
}

// First line of a small system file, cut at the first control character.
std::string read_first_line(const char *path, size_t max)
{
	FILE *f = fopen(path, "re");
	if (!f)
		return "";
	char buf[256];
	std::string out;
	if (fgets(buf, sizeof(buf), f))
		out = buf;
	fclose(f);
	size_t i = 0;
	while (i < out.size() && i < max && (unsigned char)out[i] >= 0x20 && out[i] != 0x7f)
		i++;
	return trim(out.substr(0, i));
}

std::string os_release_value(const char *key)
{
	FILE *f = fopen("/etc/os-release", "re");
	if (!f)
		return "";
	char buf[512];
	std::string want = std::string(key) + "=";
	std::string out;
	while (fgets(buf, sizeof(buf), f)) {
		std::string line = trim(buf);
		if (line.compare(0, want.size(), want) == 0) {
			out = line.substr(want.size());
			if (out.size() >= 2 && out.front() == '"' && out.back() == '"')
				out = out.substr(1, out.size() - 2);
			break;
		}
	}
	fclose(f);
	return has_control_chars(out.c_str()) ? "" : out;
}

std::string or_unknown(const std::string &s)
{
	return s.empty() ? "unknown" : s;
}

int random_id(char out[TM_ID_LEN + 1])
{
	unsigned char bytes[TM_ID_LEN / 2];
	size_t got = 0;
	while (got < sizeof(bytes)) {
		ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -errno;
		}
		got += (size_t)n;
	}
	for (size_t i = 0; i < sizeof(bytes); i++) {
		out[2 * i] = kHexDigits[bytes[i] >> 4];
		out[2 * i + 1] = kHexDigits[bytes[i] & 0xf];
	}
	out[TM_ID_LEN] = '\0';
	return 0;
}

bool valid_id(const char *id)
{
	return id && strlen(id) == TM_ID_LEN && strspn(id, kHexDigits) == TM_ID_LEN;
}

bool valid_classification(const char *c)
{
	if (!c)
		return false;
	size_t len = strlen(c);
	if (len < 1 || len > TM_CLASS_MAX)
		return false;
	int slashes = 0;
	size_t part = 0;
	for (const char *p = c; *p; p++) {
		unsigned char ch = (unsigned char)*p;
		if (ch < 0x20 || ch >= 0x7f)
			return false;
		if (ch == '/') {
			slashes++;
			part = 0;
		} else if (++part > TM_CLASS_PART_MAX) {
			return false;
		}
	}
	return slashes == 2;
}

char *format_header(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *out = nullptr;
	int n = vasprintf(&out, fmt, ap);
	va_end(ap);
	return n < 0 ? nullptr : out;
}

// Header order; the event id line is rebuilt when the id changes.
enum {
	H_FORMAT, H_CLASSIFICATION, H_SEVERITY, H_MACHINE_ID, H_TIMESTAMP,
	H_ARCH, H_HOST_TYPE, H_BUILD, H_KERNEL, H_PAYLOAD_VERSION,
	H_SYSTEM_NAME, H_BOARD_NAME, H_BOOT_ID, H_RECORD_ID, H_EVENT_ID,
};
static_assert(H_EVENT_ID + 1 == TM_HEADER_COUNT, "header table");

int build_headers(struct tm_record *r)
{
	struct utsname uts;
	if (uname(&uts) != 0)
		memset(&uts, 0, sizeof(uts));
	std::string machine_id = read_first_line("/etc/machine-id", TM_ID_LEN);
	std::string host = read_first_line("/sys/class/dmi/id/product_name", 64);
	std::string board = read_first_line("/sys/class/dmi/id/board_name", 64);

	r->headers[H_FORMAT] = format_header("record_format_version: %d\n", 1);
	r->headers[H_CLASSIFICATION] = format_header("classification: %s\n", r->classification);
	r->headers[H_SEVERITY] = format_header("severity: %u\n", r->severity);
	r->headers[H_MACHINE_ID] = format_header("machine_id: %s\n", or_unknown(machine_id).c_str());
	r->headers[H_TIMESTAMP] = format_header("creation_timestamp: %lld\n", (long long)r->created);
	r->headers[H_ARCH] = format_header("arch: %s\n", or_unknown(uts.machine).c_str());
	r->headers[H_HOST_TYPE] = format_header("host_type: %s\n", or_unknown(host).c_str());
	r->headers[H_BUILD] = format_header("build: %s\n", or_unknown(os_release_value("VERSION_ID")).c_str());
	r->headers[H_KERNEL] = format_header("kernel_version: %s\n", or_unknown(uts.release).c_str());
	r->headers[H_PAYLOAD_VERSION] = format_header("payload_format_version: %u\n", r->version);
	r->headers[H_SYSTEM_NAME] = format_header("system_name: %s\n", or_unknown(os_release_value("ID")).c_str());
	r->headers[H_BOARD_NAME] = format_header("board_name: %s\n", or_unknown(board).c_str());
	r->headers[H_BOOT_ID] = format_header("boot_id: %s\n", r->boot_id);
	r->headers[H_RECORD_ID] = format_header("record_id: %s\n", r->record_id);
	r->headers[H_EVENT_ID] = format_header("event_id: %s\n", r->event_id);
	for (char *h : r->headers)
		if (!h)
			return -ENOMEM;
	return 0;
}

int write_all(int fd, const char *data, size_t len)
{
	while (len > 0) {
		ssize_t n = write(fd, data, len);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -errno;
		}
		if (n == 0)
			return -EIO;
		data += n;
		len -= (size_t)n;
	}
	return 0;
}

int ensure_dir(const std::string &path)
{
	if (mkdir(path.c_str(), 0755) == 0)
		return 0;
	if (errno != EEXIST)
		return -errno;
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		return -errno;
	return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

std::string record_text(const struct tm_record *r)
{
	std::string text;
	for (const char *h : r->headers)
		text += h;
	text += r->payload;
	return text;
}

// Writes <dir>/records/<id> as a whole: a temporary file renamed into place.
int store_record(const std::string &dir, const struct tm_record *r, std::string *stored)
{
	std::string records = dir + "/records";
	int ret = ensure_dir(records);
	if (ret)
		return ret;
	std::string tmp = records + "/." + r->record_id + ".XXXXXX";
	int fd = mkostemp(&tmp[0], O_CLOEXEC);
	if (fd < 0)
		return -errno;
	std::string text = record_text(r);
	ret = write_all(fd, text.data(), text.size());
	if (!ret && fchmod(fd, 0644) != 0)
		ret = -errno;
	if (close(fd) != 0 && !ret)
		ret = -errno;
	std::string final_path = records + "/" + r->record_id;
	if (!ret && rename(tmp.c_str(), final_path.c_str()) != 0)
		ret = -errno;
	if (ret) {
		unlink(tmp.c_str());
		return ret;
	}
	*stored = final_path;
	return 0;
}

// Appends one line to the journal in a single write under an exclusive lock;
// a line that could not be written whole is cut off again.
int append_journal(const std::string &dir, const std::string &line)
{
	std::string path = dir + "/journal";
	int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
	if (fd < 0)
		return -errno;
	int ret = 0;
	while (flock(fd, LOCK_EX) != 0) {
		if (errno != EINTR) {
			ret = -errno;
			close(fd);
			return ret;
		}
	}
	struct stat st;
	if (fstat(fd, &st) != 0) {
		ret = -errno;
		close(fd);
		return ret;
	}
	std::string out = line;
	// A journal left without its final line feed by some other writer
	// would swallow this line into the broken one.
	char last = '\n';
	if (st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) != 1)
		last = '\n';
	if (last != '\n')
		out.insert(out.begin(), '\n');
	ssize_t n;
	do
		n = write(fd, out.data(), out.size());
	while (n < 0 && errno == EINTR);
	if (n != (ssize_t)out.size()) {
		ret = n < 0 ? -errno : -EIO;
		if (ftruncate(fd, st.st_size) != 0) {
			// Nothing more can be done; the short tail has no line feed
			// and is not read as an entry.
		}
	}
	close(fd);
	return ret;
}

}  // namespace

extern "C" {

int tm_set_config_file(char *path)
{
	if (!path || !*path)
		return -EINVAL;
	config cfg;
	int ret = read_config(path, &cfg);
	if (ret)
		return ret;
	std::lock_guard<std::mutex> guard(config_lock);
	current_config = cfg;
	config_loaded = true;
	return 0;
}

int tm_create_record(struct tm_record **record, uint32_t severity,
		     char *classification, uint32_t version)
{
	if (!record)
		return -EINVAL;
	*record = nullptr;
	config cfg;
	int ret = settings_for(&config::inject_create_error, &cfg);
	if (ret)
		return ret;
	if (severity < 1 || severity > 4 || !valid_classification(classification))
		return -EINVAL;

	struct tm_record *r = (struct tm_record *)calloc(1, sizeof(*r));
	if (!r)
		return -ENOMEM;
	r->severity = severity;
	r->version = version;
	r->created = (int64_t)time(nullptr);
	r->classification = strdup(classification);
	r->payload = strdup("");
	std::string boot = read_first_line(kBootIdPath, 36);
	snprintf(r->boot_id, sizeof(r->boot_id), "%s", boot.c_str());
	ret = (!r->classification || !r->payload) ? -ENOMEM : 0;
	if (!ret)
		ret = random_id(r->record_id);
	if (!ret)
		ret = random_id(r->event_id);
	if (!ret)
		ret = build_headers(r);
	if (ret) {
		tm_free_record(r);
		return ret;
	}
	*record = r;
	return 0;
}

int tm_set_event_id(struct tm_record *record, char *id)
{
	if (!record || !valid_id(id))
		return -EINVAL;
	char *header = format_header("event_id: %s\n", id);
	if (!header)
		return -ENOMEM;
	free(record->headers[H_EVENT_ID]);
	record->headers[H_EVENT_ID] = header;
	memcpy(record->event_id, id, TM_ID_LEN + 1);
	return 0;
}

int tm_set_payload(struct tm_record *record, char *payload)
{
	if (!record || !payload)
		return -EINVAL;
	config cfg;
	int ret = settings_for(&config::inject_payload_error, &cfg);
	if (ret)
		return ret;
	size_t len = strnlen(payload, TM_PAYLOAD_MAX);
	if (len >= TM_PAYLOAD_MAX)
		return -EINVAL;
	char *copy = strndup(payload, len);
	if (!copy)
		return -ENOMEM;
	free(record->payload);
	record->payload = copy;
	return 0;
}

int tm_send_record(struct tm_record *record)
{
	if (!record)
		return -EINVAL;
	config cfg;
	int ret = settings_for(&config::inject_send_error, &cfg);
	if (ret)
		return ret;
	ret = ensure_dir(cfg.journal_dir);
	if (ret)
		return ret;

	std::string stored;
	if (cfg.record_retention) {
		ret = store_record(cfg.journal_dir, record, &stored);
		if (ret)
			return ret;
	}
	std::string line;
	line += record->record_id;
	line += kRecordSeparator;
	line += std::to_string((long long)record->created);
	line += kRecordSeparator;
	line += record->classification;
	line += kRecordSeparator;
	line += record->event_id;
	line += kRecordSeparator;
	line += record->boot_id;
	line += '\n';
	ret = append_journal(cfg.journal_dir, line);
	if (ret && !stored.empty())
		unlink(stored.c_str());
	return ret;
}

void tm_free_record(struct tm_record *record)
{
	if (!record)
		return;
	for (char *h : record->headers)
		free(h);
	free(record->payload);
	free(record->classification);
	free(record);
}

}  // extern "C"
