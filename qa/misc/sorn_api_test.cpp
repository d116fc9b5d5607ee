// Unit tests of the libsorn embedding calls: codes, callbacks and the
// paths a front end cannot reach.
#include <sorn/sornapi.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Drives the interpreter through its C calls and checks return codes and captured text. The
// fixture makes a new instance for each of its tests and hands over a streams object, which the
// three callbacks get back as their caller pointer to serve input and collect output. A test fills
// the input, initialises with switches, runs strings and compares. The last test goes without the
// fixture, to try null handles and a forced creation code.
struct streams {
	std::string input;
	size_t pos = 0;
	std::string out, err;
	int max_write = 1 << 30; // the output callback takes at most this much per call
};

int read_cb(void *caller, char *buf, int len)
{
	auto *s = static_cast<streams *>(caller);
	// pos never passes the size, so the subtraction cannot wrap; once the input is used up, n is
	// 0.
	int n = (int)std::min<size_t>(len, s->input.size() - s->pos);
	n = std::min(n, 3); // short reads: tokens arrive split
	memcpy(buf, s->input.data() + s->pos, n);
	s->pos += n;
	return n;
}
int out_cb(void *caller, const char *buf, int len)
{
	auto *s = static_cast<streams *>(caller);
	int n = std::min(len, s->max_write);
	s->out.append(buf, n);
	return n;
}
int err_cb(void *caller, const char *buf, int len)
{
	static_cast<streams *>(caller)->err.append(buf, len);
	return len;
}

class SornApi : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Cleared before the instance is made, so values inherited from the environment cannot
		// affect the calls below.
		unsetenv("SORN_STANDIN_INIT_CODE");
		unsetenv("SORN_STANDIN_EXIT_CODE");
		unsetenv("SORN_STANDIN_NEW_CODE");
		unsetenv("SORN_STANDIN_TRACE");
		ASSERT_EQ(sornapi_new_instance(&inst, &io), 0);
		ASSERT_NE(inst, nullptr);
		ASSERT_EQ(sornapi_set_stdio(inst, read_cb, out_cb, err_cb), 0);
	}
	void TearDown() override { sornapi_delete_instance(inst); }
	int init(std::initializer_list<const char *> args)
	{
		// The program name fills slot 0, so the switches start at index 1.
		std::vector<char *> argv{(char *)"sorn"};
		for (const char *a : args)
			argv.push_back((char *)a);
		return sornapi_init_with_args(inst, (int)argv.size(), argv.data());
	}
	void *inst = nullptr;
	streams io;
};

TEST_F(SornApi, RunStringNeedsInitialisation)
{
	int code = 7;
	EXPECT_EQ(sornapi_run_string(inst, "1 ==\n", 0, &code), SORN_E_FATAL);
	EXPECT_EQ(io.out, "");
}

TEST_F(SornApi, ErrorOutsideTheLoopIsReturned)
{
	ASSERT_EQ(init({"-q"}), 0);
	int code = 0;
	// The first == prints before the unknown name stops the string, so the 2 never appears.
	EXPECT_EQ(sornapi_run_string(inst, "1 == nosuchname 2 ==\n", 0, &code), SORN_E_UNDEFINED);
	EXPECT_NE(code, 0);
	EXPECT_EQ(io.out, "1\n");
	EXPECT_EQ(io.err, "Error: /undefined in nosuchname\n");
	EXPECT_EQ(sornapi_run_string(inst, "(a) 1 add\n", 0, &code), SORN_E_TYPECHECK);
	EXPECT_EQ(sornapi_run_string(inst, "quit\n", 0, &code), SORN_E_QUIT);
	EXPECT_EQ(sornapi_exit(inst), 0);
}

TEST_F(SornApi, LoopReadsSplitInputAndStopsAtQuit)
{
	// Reads of three bytes give "(sp", "lit" and so on, cutting through both the string and the
	// procedure.
	io.input = "(split\nstring) = {1\n2 add} exec ==\nquit\n99 ==\n";
	ASSERT_EQ(init({"-q"}), 0);
	int code;
	EXPECT_EQ(sornapi_run_string(inst, "systemdict /start get exec\n", 0, &code), SORN_E_QUIT);
	EXPECT_EQ(io.out, "split\nstring\n3\n");
	EXPECT_EQ(io.err, "");
}

TEST_F(SornApi, ShortWritesAreContinued)
{
	// The 22 bytes expected below then need at least eleven calls.
	io.max_write = 2;
	ASSERT_EQ(init({"-q"}), 0);
	int code;
	EXPECT_EQ(sornapi_run_string(inst, "(a longer line of text) =\n", 0, &code), 0);
	EXPECT_EQ(io.out, "a longer line of text\n");
}

TEST_F(SornApi, ProgramOnStandardInputFinishesTheSession)
{
	io.input = "1 2 add ==\n";
	EXPECT_EQ(init({"-q", "-"}), SORN_E_QUIT);
	EXPECT_EQ(io.out, "3\n");
	// pos is kept, so the second session reads on from where the first stopped.
	io.input += "bogus\n";
	EXPECT_EQ(init({"-q", "-"}), SORN_E_UNDEFINED);
}

TEST_F(SornApi, SwitchErrorsAreFatal)
{
	EXPECT_EQ(init({"-sDEVICE=x11"}), SORN_E_FATAL);
	EXPECT_EQ(init({"-dDEVICEWIDTHPOINTS=0"}), SORN_E_FATAL);
	EXPECT_EQ(init({"-sOutputFile="}), SORN_E_FATAL);
	EXPECT_EQ(init({"--help"}), SORN_E_INFO);
	EXPECT_NE(io.out.find("Usage: sorn"), std::string::npos);
}

TEST_F(SornApi, DeepNestingIsBounded)
{
	ASSERT_EQ(init({"-q"}), 0);
	int code;
	std::string deep(5000, '{');
	EXPECT_EQ(sornapi_run_string(inst, deep.c_str(), 0, &code), SORN_E_LIMITCHECK);
	// Here the nesting comes from execution: r calls itself until the limit is hit.
	EXPECT_EQ(sornapi_run_string(inst, "/r {r} def r\n", 0, &code), SORN_E_LIMITCHECK);
	EXPECT_EQ(sornapi_run_string(inst, "clear 1 2 add ==\n", 0, &code), 0);
	EXPECT_EQ(io.out, "3\n");
}

TEST(SornApiHandles, NullAndForcedCodes)
{
	// Starts non-null to show that a failed creation resets the handle.
	void *inst = (void *)1;
	setenv("SORN_STANDIN_NEW_CODE", "-12", 1);
	EXPECT_EQ(sornapi_new_instance(&inst, nullptr), -12);
	EXPECT_EQ(inst, nullptr);
	unsetenv("SORN_STANDIN_NEW_CODE");
	EXPECT_EQ(sornapi_set_stdio(nullptr, nullptr, nullptr, nullptr), SORN_E_FATAL);
	EXPECT_EQ(sornapi_exit(nullptr), SORN_E_FATAL);
	sornapi_delete_instance(nullptr);
}

} // namespace
