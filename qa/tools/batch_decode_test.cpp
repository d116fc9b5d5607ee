// gpu_batch_decode end to end: input forms (binary, text, standard input),
// sniffing, block-wise binary decoding, device id choice, command-line errors.
#include "tool_run.h"

namespace {

// Writes small batches as binary or text files, runs the decoder on them and compares its output,
// line by line or as a whole. Most runs go through decode, which keeps a device id in the caller's
// environment from changing the result; runs that feed standard input call run directly. le_bytes
// turns command words into the bytes of a binary dump. An offset in the output is always the
// position in the input, which the tests use to compute expected lines.
const char *const tool = GPU_BATCH_DECODE;

// Low byte first: 0x05000000 becomes 00 00 00 05. Such zero bytes are what makes the sniffing take
// a file for binary.
std::vector<uint8_t> le_bytes(const std::vector<uint32_t> &dw) {
  std::vector<uint8_t> b;
  for (uint32_t v : dw)
    for (int i = 0; i < 4; i++)
      b.push_back(uint8_t(v >> (8 * i)));
  return b;
}

// The same copy in two layouts. The low byte of the first word is the length minus 2: 6 for these
// 8 words, 8 for the 10 words below, where each address is followed by a high half of 0.
const std::vector<uint32_t> copy_gen7 = {0x54f00006, 0x03cc0400, 0, 0x01000100,
                                         0x1000,     0,          0x400, 0x2000};
const std::vector<uint32_t> copy_gen8 = {0x54f00008, 0x03cc0400, 0,     0x01000100, 0x1000,
                                         0,          0,          0x400, 0x2000,     0};

class batch_decode : public tool_test {
 protected:
  // No device id from the calling environment.
  tool_result decode(const std::vector<std::string> &args,
                     const std::vector<std::pair<std::string, std::string>> &env = {}) {
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), args.begin(), args.end());
    // The variable is removed from the tool's environment unless the test sets it; removing it in
    // both cases would defeat the tests that pass one.
    bool has_env = false;
    for (const auto &kv : env)
      has_env |= kv.first == "MIREL_DEVID_OVERRIDE";
    return run(argv, nullptr, env,
               has_env ? std::vector<std::string>{} : std::vector<std::string>{"MIREL_DEVID_OVERRIDE"});
  }
};

TEST_F(batch_decode, text_dump_with_header_line) {
  spit(path("dump.txt"),
       "batch buffer at 0x00004000:\n"
       "00004000 : 7a000002\n"
       "00004004 : 00100002\n"
       "00004008 : 00000000\n"
       "0000400c : 00000000\n"
       "\n"
       "00004010 : 05000000\n"
       "00004014 : 02000000\n");
  // The addresses in the dump are not used: the output counts from 0. Ignored lines come before
  // the first command because the text is read in full before decoding. The word after
  // MI_BATCH_BUFFER_END has no line, so decoding of a text dump stops there.
  tool_result r = decode({"-d", "0x0166", path("dump.txt")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ignoring line batch buffer at 0x00004000:\n"
            "ignoring line \n"
            "0x00000000: 0x7a000002: PIPE_CONTROL (4 dwords)\n"
            "0x00000004: 0x00100002:    post-sync none; stall at scoreboard, CS stall\n"
            "0x00000008: 0x00000000:    post-sync address 0x00000000\n"
            "0x0000000c: 0x00000000:    immediate data low 0x00000000\n"
            "0x00000010: 0x05000000: MI_BATCH_BUFFER_END\n");
}

TEST_F(batch_decode, text_dump_grows_past_its_first_array) {
  std::string text;
  char line[32];
  for (int i = 0; i < 3000; i++) {
    // Zeros everywhere but in the last word, as a batch end any earlier would stop the decoding.
    // That word is at 4 * 2999 = 0x2edc.
    snprintf(line, sizeof(line), "%08x : %08x\n", 4 * i, i == 2999 ? 0x05000000u : 0u);
    text += line;
  }
  spit(path("long.txt"), text);
  tool_result r = decode({"-a", path("long.txt")});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 3000u);
  EXPECT_EQ(lines.back(), "0x00002edc: 0x05000000: MI_BATCH_BUFFER_END");
}

// 70,000 bytes are two blocks: the second starts at hardware offset 65536,
// and a command cut by the block end is reported as truncated.
TEST_F(batch_decode, binary_dump_in_blocks) {
  // 17500 words. A block of 65536 bytes holds 16384 of them, so words 16382 and 16383 are the last
  // two of the first block.
  std::vector<uint32_t> dw(70000 / 4, 0);
  // The command wants 8 words, and only 2 are left in its block.
  dw[16382] = 0x54f00006;
  dw[16383] = 0x03cc0400;
  dw[16384] = 0x05000000;
  spit(path("dump.bin"), le_bytes(dw));
  tool_result r = decode({"-b", path("dump.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 17500u);
  EXPECT_EQ(lines[16382],
            "0x0000fff8: 0x54f00006: XY_SRC_COPY_BLT: command truncated, 2 of 8 dwords present");
  EXPECT_EQ(lines[16383], "0x0000fffc: 0x03cc0400:    dword 1 (truncated command)");
  // The second block starts afresh: its first word is decoded as a command, not as the rest of the
  // copy cut off before it.
  EXPECT_EQ(lines[16384], "0x00010000: 0x05000000: MI_BATCH_BUFFER_END");
  // Dumps go on past the batch end.
  EXPECT_EQ(lines.back(), "0x0001116c: 0x00000000: MI_NOOP");
}

TEST_F(batch_decode, trailing_partial_dword_is_reported) {
  std::vector<uint8_t> b = le_bytes({0x05000000});
  b.push_back(0xab);
  spit(path("odd.bin"), b);
  tool_result r = decode({path("odd.bin")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0x00000000: 0x05000000: MI_BATCH_BUFFER_END\n");
  // The warning goes to standard error and leaves the exit status at 0.
  EXPECT_EQ(r.err, path("odd.bin") + ": ignoring 1 trailing bytes after offset 0x00000004\n");
}

TEST_F(batch_decode, sniffing_finds_binary_past_a_text_like_start) {
  // 2000 letters and 4 zeros make 501 whole words, so no trailing bytes are reported. The first
  // byte below '\n' comes only at offset 2000.
  std::vector<uint8_t> late_nul(2000, 'A');
  late_nul.push_back(0);
  late_nul.insert(late_nul.end(), 3, 0);
  spit(path("late.bin"), late_nul);
  tool_result r = decode({path("late.bin")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("0x00000000: 0x41414141: ", 0), 0u) << r.out.substr(0, 200);
  EXPECT_EQ(r.out.find("ignoring line"), std::string::npos);

  // Without a byte below '\n' it is text, whatever it looks like.
  spit(path("all.txt"), std::string(64, 'A') + "\n00000000 : 05000000\n");
  r = decode({path("all.txt")});
  EXPECT_EQ(r.out, "ignoring line " + std::string(64, 'A') + "\n"
                   "0x00000000: 0x05000000: MI_BATCH_BUFFER_END\n");

  // -b and -a override the sniffing.
  r = decode({"-b", path("all.txt")});
  EXPECT_EQ(r.out.rfind("0x00000000: 0x41414141: ", 0), 0u);
  spit(path("bin.bin"), le_bytes({0x05000000}));
  // Read as text, the four bytes match no dump line and are echoed as ignored.
  r = decode({"--ascii", path("bin.bin")});
  EXPECT_EQ(r.out.rfind("ignoring line ", 0), 0u) << r.out;
}

TEST_F(batch_decode, standard_input_is_text) {
  std::string data = "00000000 : 01000000\n00000004 : 05000000\n";
  // With "-" the input is read as text even though -b is given.
  tool_result r = run({tool, "-b", "-"}, &data);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "0x00000000: 0x01000000: MI_USER_INTERRUPT\n"
            "0x00000004: 0x05000000: MI_BATCH_BUFFER_END\n");
}

// A pipe cannot be read twice: what the sniffing read reaches the decoder,
// and the output is the same as for the file itself.
TEST_F(batch_decode, sniffed_pipe_decodes_as_the_file) {
  // Two blocks of binary, so the part after the sniffed start has to arrive as well.
  std::vector<uint32_t> dw(70000 / 4, 0);
  dw[16384] = 0x05000000;
  std::vector<uint8_t> late_nul(70000, 'A');  // the first byte below '\n' past the first block
  late_nul.insert(late_nul.end(), 4, 0);
  std::string text = "batch:\n00000000 : 01000000\n00000004 : 05000000\n";
  struct {
    const char *name;
    std::string data;
  } cases[] = {
      {"binary.bin", [&] { auto b = le_bytes(dw); return std::string(b.begin(), b.end()); }()},
      {"late.bin", std::string(late_nul.begin(), late_nul.end())},
      {"dump.txt", text},
      {"empty.txt", ""},
  };
  for (auto &c : cases) {
    spit(path(c.name), c.data);
    tool_result from_file = decode({path(c.name)});
    // Unlike "-", /dev/stdin is opened by name and goes through the sniffing. decode has no way to
    // pass input, so the variable is removed here by hand.
    tool_result from_pipe = run({tool, "/dev/stdin"}, &c.data, {}, {"MIREL_DEVID_OVERRIDE"});
    EXPECT_EQ(from_pipe.status, 0) << c.name << ": " << from_pipe.err;
    EXPECT_EQ(from_pipe.err, from_file.err) << c.name;
    // Compared inside EXPECT_TRUE, so a failure prints sizes and a short start, not two outputs of
    // thousands of lines.
    EXPECT_TRUE(from_pipe.out == from_file.out)
        << c.name << ": " << from_pipe.out.size() << " bytes of output from the pipe, "
        << from_file.out.size() << " from the file; from the pipe it begins: " << from_pipe.out.substr(0, 200);
    // Two empty outputs would also be equal, so output is required wherever there was input.
    if (c.data.empty())
      EXPECT_EQ(from_file.out, "") << c.name;
    else
      EXPECT_NE(from_file.out, "") << c.name;
  }
  // The loop only shows that pipe and file agree; this fixes what the text case must print.
  tool_result r = run({tool, "/dev/stdin"}, &text, {}, {"MIREL_DEVID_OVERRIDE"});
  EXPECT_EQ(r.out,
            "ignoring line batch:\n"
            "0x00000000: 0x01000000: MI_USER_INTERRUPT\n"
            "0x00000004: 0x05000000: MI_BATCH_BUFFER_END\n");
}

TEST_F(batch_decode, device_id_choice) {
  spit(path("g7.bin"), le_bytes(copy_gen7));
  spit(path("g8.bin"), le_bytes(copy_gen8));
  const std::string g8_first = "0x00000000: 0x54f00008: XY_SRC_COPY_BLT (10 dwords), write alpha, write rgb";
  const std::string g7_first = "0x00000000: 0x54f00006: XY_SRC_COPY_BLT (8 dwords), write alpha, write rgb";
  // The option wins over the environment, and the environment over the default. 5654 and 013026
  // are both 0x1616. The files hold one copy command each, so the number of lines is its number of
  // words.
  struct {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string file, first;
    size_t lines;
  } cases[] = {
      {{}, {}, "g7.bin", g7_first, 8},  // the built-in default is generation 7
      {{}, {{"MIREL_DEVID_OVERRIDE", "0x1616"}}, "g8.bin", g8_first, 10},
      {{"-d", "0x0166"}, {{"MIREL_DEVID_OVERRIDE", "0x1616"}}, "g7.bin", g7_first, 8},
      {{"--devid=5654"}, {}, "g8.bin", g8_first, 10},  // decimal
      {{"-d", "013026"}, {}, "g8.bin", g8_first, 10},  // octal
  };
  for (auto &c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(path(c.file));
    tool_result r = decode(args, c.env);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), c.lines) << r.out;
    EXPECT_EQ(lines[0], c.first);
  }
  // 0xffff is a valid number for no known device, "zero" is no number; the two get different
  // messages.
  tool_result r = decode({"-d", "0xffff", path("g7.bin")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "unsupported device id 0xffff\n");
  r = decode({"-d", "zero", path("g7.bin")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "invalid device id \"zero\"\n");
}

TEST_F(batch_decode, command_line_errors) {
  tool_result r = decode({});
  // No file at all gives 255, unlike the 1 for a file that can't be opened.
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "no input file given\n");

  r = decode({path("missing.bin")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to open " + path("missing.bin") + ": No such file or directory\n");
  // -b skips the sniffing, and the message has to be the same without it.
  r = decode({"-b", path("missing.bin")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to open " + path("missing.bin") + ": No such file or directory\n");

  // An unknown option is reported and the files are still decoded.
  spit(path("end.bin"), le_bytes({0x05000000}));
  r = decode({"-z", path("end.bin")});
  EXPECT_EQ(r.status, 0);
  // The complaint goes to standard output, ahead of the decoded lines, and the exit status stays
  // 0.
  EXPECT_EQ(r.out, "unkown command options\n0x00000000: 0x05000000: MI_BATCH_BUFFER_END\n");

  // Several files: each decoded in turn, from offset 0.
  r = decode({path("end.bin"), path("end.bin")});
  // The batch end in the first file doesn't keep the second from being decoded.
  EXPECT_EQ(r.out, "0x00000000: 0x05000000: MI_BATCH_BUFFER_END\n"
                   "0x00000000: 0x05000000: MI_BATCH_BUFFER_END\n");
}

}  // namespace
