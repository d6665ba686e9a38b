/*
 * Runs a table of texts through the parser for environment files and compares the pairs it
 * returns. The rows pin down a plain grammar: a key runs to the next =, even across a line feed,
 * and a value runs to the end of its line.
 */
#include <gtest/gtest.h>

#include "cli/EnvFile.h"

namespace halvetra {
namespace {

TEST(EnvFile, ParsesPairs) {
  struct Case {
    const char* name;
    std::string text;
    EnvPairs pairs;
  };
  // In these literals "\\n" is a backslash and an n in the file, while "\n" is a real line feed.
  // Quotes are removed only when they are the value's first and last characters, so a carriage
  // return after the closing one keeps both.
  const Case cases[] = {
      {"plain", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"no final line feed", "A=1", {{"A", "1"}}},
      {"leading blanks skipped", "   A=1", {{"A", "1"}}},
      {"tabs are not skipped", "\tA=1", {{"\tA", "1"}}},
      {"blanks before = belong to the key", "A =1", {{"A ", "1"}}},
      {"export stays in the key", "export A=1", {{"export A", "1"}}},
      {"value untrimmed", "A= 1 ", {{"A", " 1 "}}},
      {"empty value", "A=\nB=2", {{"A", ""}, {"B", "2"}}},
      {"comment lines", "# note\n  # indented\nA=1 # not a comment", {{"A", "1 # not a comment"}}},
      {"a key runs across lines", "PORT\nHOST=x", {{"PORT\nHOST", "x"}}},
      {"no further = ends it", "A=1\nB", {{"A", "1"}}},
      {"= in the value", "A=b=c", {{"A", "b=c"}}},
      {"double quotes turn \\n into a line feed", "A=\"a\\nb\"", {{"A", "a\nb"}}},
      {"single quotes keep it", "A='a\\nb'", {{"A", "a\\nb"}}},
      {"mismatched quotes kept", "A=\"a'", {{"A", "\"a'"}}},
      {"a lone quote is empty", "A=\"\nB='", {{"A", ""}, {"B", ""}}},
      {"empty quotes", "A=\"\"", {{"A", ""}}},
      {"carriage returns stay", "A=1\r\nB=\"2\"\r\n", {{"A", "1\r"}, {"B", "\"2\"\r"}}},
      {"empty key", "=1", {{"", "1"}}},
      {"blank lines", "\n\n  \nA=1", {{"A", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseEnvironmentFile(c.text), c.pairs);
  }
}

}  // namespace
}  // namespace halvetra
