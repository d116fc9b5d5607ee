// telemetry_ledger: lists the newest entries of the local telemetry journal,
// optionally filtered, with the stored record content on request.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#define JOURNAL_PATH "/var/log/telemetry/journal"
#define RECORDS_DIR "/var/log/telemetry/records"
#define BOOT_ID_PATH "/proc/sys/kernel/random/boot_id"

static const char field_separator = '\x1e';
static const int entry_limit = 100;
static const int field_count = 5;

struct journal {
	FILE *stream;
	char *path;
	// A boot id is 36 characters of UUID text; the 37th byte holds the terminating zero.
	char boot_id[37];
	int line_count;
	int limit;
};

// The four strings are separate heap copies made by parse_entry and released by free_entry, which
// leaves the struct itself alone.
struct entry {
	int64_t timestamp;
	char *classification;
	char *record_id;
	char *event_id;
	char *boot_id;
};

// The filters point into argv, and null means no filter. An entry has to pass all that are set.
static const char *filter_record_id;
static const char *filter_event_id;
static const char *filter_classification;
static const char *filter_boot_id;
static bool verbose;
static bool include_record;

static void print_usage(void)
{
	printf("Usage:\n");
	printf("  telemetry_ledger [-Vi] [-r <record_id>] [-e <event_id>] [-c <classification>] [-b <boot_id>]\n\n");
	printf("Where:\n");
	printf("  -r,  --record_id        Print record with specific record_id\n");
	printf("  -e,  --event_id         Print records with specific event_id\n");
	printf("  -c,  --classification   Print records with specific classification\n");
	printf("  -b,  --boot_id          Print records with specific boot_id\n");
	printf("  -i,  --include_record   Include record content if available.\n");
	printf("                          Content only available when telemetry is configured\n");
	printf("                          with \"record_retention_enabled=true\"\n");
	printf("  -V,  --verbose          Verbose output\n");
	printf("  -h,  --help             Display this help message\n");
}

static int read_boot_id(char out[37])
{
	FILE *f = fopen(BOOT_ID_PATH, "r");
	if (!f) {
		int err = errno;
		fprintf(stderr, "Error: Unable to open %s for reading: %d\n", BOOT_ID_PATH, err);
		fprintf(stderr, "ERROR: Error while reading boot_id: %s\n", strerror(err));
		return -1;
	}
	// fgets returns null at end of file without setting errno, so an old error would otherwise be
	// reported. The value is then saved before fclose can change it.
	errno = 0;
	char *got = fgets(out, 37, f);
	int err = errno;
	fclose(f);
	if (!got) {
		fprintf(stderr, "ERROR: Error while reading boot_id: %s\n", strerror(err));
		return -1;
	}
	out[strcspn(out, "\n")] = '\0';
	return 0;
}

// Counts a last line without a line feed too, and leaves the stream at its end. getline grows and
// reuses one buffer, freed once after the loop.
static int count_lines(FILE *f)
{
	char *line = nullptr;
	size_t cap = 0;
	int count = 0;
	rewind(f);
	while (getline(&line, &cap, f) >= 0)
		count++;
	free(line);
	return count;
}

static struct journal *open_journal(void)
{
	// A viewer only reads: it needs no write permission on the journal.
	// A missing journal is created empty, as the service would.
	FILE *f = fopen(JOURNAL_PATH, "re");
	// Only a missing file is created; any other error, such as a denied permission, is reported
	// below.
	if (!f && errno == ENOENT)
		f = fopen(JOURNAL_PATH, "a+e");
	if (!f) {
		fprintf(stderr, "ERROR: Error while opening journal file: %s\n", strerror(errno));
		return nullptr;
	}
	char boot_id[37] = "";
	if (read_boot_id(boot_id) != 0) {
		fclose(f);
		return nullptr;
	}
	struct journal *j = (struct journal *)calloc(1, sizeof(*j));
	char *path = strdup(JOURNAL_PATH);
	// Both allocations are tested together; free accepts null, so whichever one succeeded is
	// released.
	if (!j || !path) {
		fprintf(stderr, "CRIT: Unable to allocate memory\n");
		free(j);
		free(path);
		fclose(f);
		return nullptr;
	}
	// From here on the journal owns the stream and the path, and close_journal releases both.
	j->stream = f;
	j->path = path;
	memcpy(j->boot_id, boot_id, sizeof(j->boot_id));
	j->limit = entry_limit;
	j->line_count = count_lines(f);
	return j;
}

static void close_journal(struct journal *j)
{
	fclose(j->stream);
	free(j->path);
	free(j);
}

static void free_entry(struct entry *e)
{
	free(e->classification);
	free(e->record_id);
	free(e->event_id);
	free(e->boot_id);
}

// Splits one journal line (len is its string length, the line feed
// included) into an entry.
// Returns false when the line has too few fields.
static bool parse_entry(const char *line, size_t len, struct entry *e)
{
	char *fields[field_count] = {};
	size_t pos = 0;
	for (int i = 0; i < field_count; i++) {
		size_t end = pos;
		while (end < len && line[end] != field_separator && line[end] != '\n')
			end++;
		fields[i] = strndup(line + pos, end - pos);
		if (!fields[i]) {
			// The copy of field i failed, so only those before it are freed. The similar loop
			// below runs up to and including i, because there the current copy exists.
			for (int k = 0; k < i; k++)
				free(fields[k]);
			return false;
		}
		// Steps over the separator. Two separators in a row therefore give an empty string as the
		// field between them.
		pos = end + 1;
		if (i < field_count - 1 && pos > len) {
			for (int k = 0; k <= i; k++)
				free(fields[k]);
			return false;
		}
	}
	e->record_id = fields[0];
	// Text that is not a number becomes 0. Only the number is kept, so this copy is freed at once,
	// while the other four pass to the entry.
	e->timestamp = atoll(fields[1]);
	free(fields[1]);
	e->classification = fields[2];
	e->event_id = fields[3];
	e->boot_id = fields[4];
	return true;
}

static bool classification_matches(const char *value)
{
	const char *want = filter_classification;
	size_t len = strlen(want);
	if (len >= 2 && want[len - 2] == '/' && want[len - 1] == '*')
		return strncmp(value, want, len - 1) == 0;
	return strcmp(value, want) == 0;
}

static bool entry_matches(const struct entry *e)
{
	if (filter_record_id && strcmp(e->record_id, filter_record_id) != 0)
		return false;
	if (filter_event_id && strcmp(e->event_id, filter_event_id) != 0)
		return false;
	if (filter_classification && !classification_matches(e->classification))
		return false;
	if (filter_boot_id && strcmp(e->boot_id, filter_boot_id) != 0)
		return false;
	return true;
}

// A record id names a file inside the records directory and nothing else.
static bool record_id_is_file_name(const char *id)
{
	return *id && !strchr(id, '/') && strcmp(id, ".") != 0 && strcmp(id, "..") != 0;
}

// Failures return silently: the entry's own line is already printed, and stored content is
// optional.
static void print_record_content(const char *record_id)
{
	if (!record_id_is_file_name(record_id))
		return;
	char *path = nullptr;
	if (asprintf(&path, "%s/%s", RECORDS_DIR, record_id) < 0)
		return;
	// A link is not followed out of the records directory, and nothing
	// but a regular file is read.
	int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	free(path);
	if (fd < 0)
		return;
	struct stat st;
	FILE *f = nullptr;
	// The check uses the open descriptor, not the path, so the file checked is the file read.
	// fdopen comes last: until it succeeds close must release the descriptor, afterwards fclose
	// does.
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(f = fdopen(fd, "r"))) {
		close(fd);
		return;
	}
	char block[1024];
	size_t n;
	while ((n = fread(block, 1, sizeof(block), f)) > 0)
		fwrite(block, 1, n, stdout);
	fclose(f);
}

// A journal field as it is shown: control characters escaped ("\n", "\r",
// "\t", "\xNN"), so that journal contents cannot drive the terminal.
// NULL when memory runs out.
static char *escaped(const char *field)
{
	size_t len = strlen(field);
	// In the worst case every byte becomes four characters, as in "\x1b", so a field of 10 bytes
	// needs 41 with the zero.
	char *out = (char *)malloc(4 * len + 1);
	if (!out)
		return nullptr;
	char *o = out;
	// Bytes are read as unsigned, so those from 0x80 up, such as UTF-8 text, are copied unchanged.
	// As negative char values they would pass the "< 0x20" test and be escaped.
	for (const unsigned char *c = (const unsigned char *)field; *c; c++) {
		if (*c == '\n')
			o += sprintf(o, "\\n");
		else if (*c == '\r')
			o += sprintf(o, "\\r");
		else if (*c == '\t')
			o += sprintf(o, "\\t");
		else if (*c < 0x20 || *c == 0x7f)
			o += sprintf(o, "\\x%02x", *c);
		else
			*o++ = (char)*c;
	}
	*o = '\0';
	return out;
}

// Prints one entry if it passes the filters; returns whether it was printed.
static bool print_entry(const struct entry *e)
{
	if (!entry_matches(e))
		return false;
	time_t t = (time_t)e->timestamp;
	struct tm local;
	// A timestamp whose year does not fit struct tm gives null, and the entry is then left out.
	if (!localtime_r(&t, &local))
		return false;
	char when[80];
	if (strftime(when, sizeof(when), "%a %Y-%m-%d %H:%M:%S %Z", &local) == 0)
		return false;
	// Escaped copies are for display only; the filters and the record lookup use the raw fields.
	char *classification = escaped(e->classification);
	char *record_id = escaped(e->record_id);
	char *event_id = escaped(e->event_id);
	char *boot_id = escaped(e->boot_id);
	if (classification && record_id && event_id && boot_id)
		printf("%-30s %s %s %s %s\n", classification, when, record_id, event_id, boot_id);
	free(classification);
	free(record_id);
	free(event_id);
	free(boot_id);
	if (!classification || !record_id || !event_id || !boot_id)
		return false;
	if (include_record)
		print_record_content(e->record_id);
	return true;
}

static int list_entries(struct journal *j)
{
	// A second stream that starts at the beginning; count_lines left the journal's own one at its
	// end.
	FILE *f = fopen(j->path, "r");
	if (!f)
		return -1;
	char *line = nullptr;
	size_t cap = 0;
	ssize_t len;
	int total = 0;
	// Keeps the newest lines: with 250 lines and a limit of 100, the first 150 are skipped. This
	// happens before filtering, so a match among the skipped lines is not listed.
	if (j->line_count > j->limit) {
		int skip = j->line_count - j->limit;
		if (fseek(f, 0, SEEK_SET) != 0) {
			fprintf(stderr, "An error occurred while advancing journal file: %s\n", strerror(errno));
			skip = 0;
		}
		for (; skip > 0; skip--) {
			if (getline(&line, &cap, f) < 0) {
				free(line);
				fclose(f);
				return -1;
			}
		}
	}
	while ((len = getline(&line, &cap, f)) >= 0) {
		struct entry e = {};
		// strlen ends at the first zero byte, so anything after one in the line is ignored. A
		// refused line needs no free_entry, as parse_entry has already freed its copies.
		if (!parse_entry(line, strlen(line), &e))
			continue;
		// Only printed entries are counted, not those the filters reject.
		if (print_entry(&e))
			total++;
		free_entry(&e);
	}
	free(line);
	fclose(f);
	return total;
}

int main(int argc, char **argv)
{
	static const struct option options[] = {
		{"record_id", required_argument, nullptr, 'r'},
		{"event_id", required_argument, nullptr, 'e'},
		{"classification", required_argument, nullptr, 'c'},
		{"boot_id", required_argument, nullptr, 'b'},
		{"include_record", no_argument, nullptr, 'i'},
		{"verbose", no_argument, nullptr, 'V'},
		{"help", no_argument, nullptr, 'h'},
		{nullptr, 0, nullptr, 0},
	};
	int opt;
	while ((opt = getopt_long(argc, argv, "r:e:c:b:Vih", options, nullptr)) != -1) {
		switch (opt) {
		case 'r':
			filter_record_id = optarg;
			break;
		case 'e':
			filter_event_id = optarg;
			break;
		case 'c':
			filter_classification = optarg;
			break;
		case 'b':
			filter_boot_id = optarg;
			break;
		case 'i':
			include_record = true;
			break;
		case 'V':
			verbose = true;
			break;
		case 'h':
			print_usage();
			return 0;
		default:
			print_usage();
			return 1;
		}
	}

	struct journal *j = open_journal();
	if (!j) {
		fprintf(stderr, "Unable to open journal\n");
		return 1;
	}
	// The time column is 27 wide, the length of "Mon 2024-01-01 00:00:00 UTC"; a longer zone name
	// shifts the columns after it.
	if (verbose)
		printf("%-30s %-27s %-32s %-32s %-36s\n", "Classification", "Time stamp",
		       "Record ID", "Event ID", "Boot ID");
	int total = list_entries(j);
	if (verbose)
		printf("Total records: %d\n", total);
	close_journal(j);
	return 0;
}
