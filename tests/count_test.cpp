// The count field's conversion of text to an integer.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "vcl/SysUtils.h"

namespace {

// Feeds StrToInt tables of texts and checks the value or the EConvertError message. Leading
// spaces, a sign and the hexadecimal prefixes $, x and 0x are accepted; trailing characters are
// not. Hexadecimal may fill 32 bits, so $FFFFFFFF gives -1, while decimal 2147483648 is refused.
TEST(StrToInt, AcceptedTexts) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"30", 30},          {"0", 0},                 {"   7", 7},
      {"+5", 5},           {"-3", -3},               {"  -12", -12},
      {"007", 7},          {"$1F", 31},              {"x10", 16},
      {"X10", 16},         {"0x10", 16},             {"0XfF", 255},
      {"-$10", -16},       {"+0x7FFFFFFF", INT_MAX}, {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN}, {"$FFFFFFFF", -1},   {"$80000000", INT_MIN},
      {"00000000000000000000000000042", 42},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StrToInt(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(StrToInt, RefusedTexts) {
  const char* cases[] = {
      "",      " ",     "   ",   "abc",        "3 ",         "1e3",         "+",
      "-",     "$",     "0x",    "x",          "12a",        "--1",         "+-1",
      "\t5",   "5\n",   "1.0",   "2147483648", "-2147483649", "$100000000", "0x1G",
      "\xef\xbc\x91",  // a full-width digit
  };
  for (const char* text : cases) {
    // Caught by hand instead of with EXPECT_THROW, because the message must quote the refused text
    // unchanged, spaces and control characters included.
    try {
      StrToInt(text);
      ADD_FAILURE() << '"' << text << "\" was accepted";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message, "''" + std::string(text) + "'' is not a valid integer value");
    }
  }
}

TEST(StrToInt, AVeryLongFieldIsRefusedWhole) {
  std::string text(10000, '9');
  EXPECT_THROW(StrToInt(text), EConvertError);
  // Length alone is no reason to refuse: 10000 leading spaces are skipped.
  EXPECT_EQ(StrToInt(std::string(10000, ' ') + "1"), 1);
}

}  // namespace
