// The window program's command line: every option read, every bad value
// refused with a message that names it, and no option changing what the
// program does without it.
#include <gtest/gtest.h>

#include <QStringList>

#include "Options.h"

namespace {

// The arguments leave out the program name, which the test puts in front itself. An empty expected
// text is found at position 0 of whatever string comes back, so a Run case passes the text check
// trivially.
struct Case {
  std::vector<const char*> args;
  OptionsOutcome outcome;
  const char* says;  // expected in the text ("" for Run)
};

TEST(WindowOptions, NoOptionsIsTheProgramAsItWas) {
  WindowOptions o;
  std::string text;
  // The asserts below read the fields of o, so a parse that does not end in Run stops the test
  // here rather than failing on each field.
  ASSERT_EQ(ParseWindowOptions({"frameload"}, &o, &text), OptionsOutcome::Run);
  EXPECT_FALSE(o.stats);
  EXPECT_FALSE(o.metrics);
  EXPECT_EQ(o.traffic.host, "127.0.0.1");
  EXPECT_EQ(o.traffic.port, 6400);
  EXPECT_EQ(o.traffic.interval, std::chrono::milliseconds(70));
  EXPECT_EQ(o.traffic.minBody, 1000);
  EXPECT_EQ(o.traffic.maxBody, 1999);
  // That is 16,777,216 bytes, the limit that holds when --max-frame is not given.
  EXPECT_EQ(o.traffic.maxFrame, 16 * 1024 * 1024);
  EXPECT_EQ(o.traffic.connectTimeout.count(), 5000);
  EXPECT_TRUE(o.traffic.tickLines);
}

TEST(WindowOptions, GoodAndBadArguments) {
  // The refused numbers sit at the edges of what is accepted: port 0 and port 65536 lie just
  // outside 1 to 65535, and 4294967296 is 2^32, one more than 32 unsigned bits can hold.
  const Case cases[] = {
      {{"--stats"}, OptionsOutcome::Run, ""},
      {{"--target", "localhost:7000"}, OptionsOutcome::Run, ""},
      {{"--target=10.1.2.3:1"}, OptionsOutcome::Run, ""},
      {{"--target", "[::1]:6400"}, OptionsOutcome::Run, ""},
      {{"--max-frame", "1000"}, OptionsOutcome::Run, ""},
      {{"--connect-timeout", "0.5"}, OptionsOutcome::Run, ""},
      {{"--connect-timeout=750ms"}, OptionsOutcome::Run, ""},
      {{"--metrics", "9464"}, OptionsOutcome::Run, ""},
      {{"--metrics", "0.0.0.0:9464"}, OptionsOutcome::Run, ""},
      {{"--help"}, OptionsOutcome::Help, "usage: frameload"},
      {{"--version"}, OptionsOutcome::Help, "frameload " FRAMELOAD_VERSION},
      {{"--target", "127.0.0.1"}, OptionsOutcome::Usage, "expected HOST:PORT"},
      {{"--target", "127.0.0.1:0"}, OptionsOutcome::Usage, "port"},
      {{"--target", "127.0.0.1:65536"}, OptionsOutcome::Usage, "port"},
      {{"--target", "no-such-host.invalid:6400"}, OptionsOutcome::Usage, "cannot resolve"},
      {{"--target"}, OptionsOutcome::Usage, "Missing value"},
      {{"--max-frame", "-1"}, OptionsOutcome::Usage, "--max-frame"},
      {{"--max-frame", "4294967296"}, OptionsOutcome::Usage, "--max-frame"},
      {{"--connect-timeout", "soon"}, OptionsOutcome::Usage, "--connect-timeout"},
      {{"--metrics", "localhost:9464"}, OptionsOutcome::Usage, "not an IP address"},
      {{"--metrics", "99999"}, OptionsOutcome::Usage, "not a port"},
      {{"--bogus"}, OptionsOutcome::Usage, "Unknown option 'bogus'"},
      {{"extra"}, OptionsOutcome::Usage, "unexpected argument"},
  };
  for (const Case& c : cases) {
    QStringList args{"frameload"};
    std::string line;
    for (const char* a : c.args) {
      args << a;
      line += std::string(a) + " ";
    }
    SCOPED_TRACE(line);
    // Fresh settings and text for each case keep a value or message of an earlier case from
    // answering for this one.
    WindowOptions o;
    std::string text;
    EXPECT_EQ(ParseWindowOptions(args, &o, &text), c.outcome);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    if (c.outcome == OptionsOutcome::Usage) {
      // With a start position of 0, rfind can match at index 0 and nowhere else, which makes this
      // a test that the message begins with the program's name.
      EXPECT_EQ(text.rfind("frameload: ", 0), 0u) << text;
    }
  }
}

TEST(WindowOptions, ValuesReachTheSettings) {
  WindowOptions o;
  std::string text;
  // A timeout without a unit is read as seconds, so 0.25 has to arrive as 250 in the millisecond
  // setting checked below.
  ASSERT_EQ(ParseWindowOptions({"frameload", "--stats", "--target", "localhost:7000", "--max-frame",
                                "4096", "--connect-timeout", "0.25", "--metrics", "0.0.0.0:9464"},
                               &o, &text),
            OptionsOutcome::Run);
  EXPECT_TRUE(o.stats);
  EXPECT_EQ(o.traffic.host, "localhost");
  EXPECT_EQ(o.traffic.port, 7000);
  EXPECT_EQ(o.traffic.maxFrame, 4096);
  EXPECT_EQ(o.traffic.connectTimeout.count(), 250);
  // This has to stop the test on failure, since the next two lines dereference the optional.
  ASSERT_TRUE(o.metrics);
  EXPECT_EQ(o.metrics->address.toString(), "0.0.0.0");
  EXPECT_EQ(o.metrics->port, 9464);
}

}  // namespace
