// Command lines against the exact command or the exact error text the agent receives.
#include "ipc/command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

namespace qmt {
namespace {

using namespace std::string_view_literals;

// Each alternative is rendered as its name followed by its one field, if it has one. Every ok(...)
// row is compared against these strings, so changing a format changes those rows; an empty path,
// for example, gives "ScanFile " with a trailing space.
std::string describe(const IPCCommand& command) {
  // std::visit needs an overload for every alternative of the variant. A command added to
  // IPCCommand will therefore not compile here until Describe handles it.
  struct Describe {
    std::string operator()(const ScanProcess& c) const {
      // std::to_string prints the full unsigned value, so the row at 4294967295 shows the top of
      // the u32 range unchanged.
      return "ScanProcess " + std::to_string(c.pid);
    }
    std::string operator()(const ScanFile& c) const { return "ScanFile " + c.path; }
    std::string operator()(const Entropy& c) const { return "Entropy " + c.path; }
    std::string operator()(const ReloadRules&) const { return "ReloadRules"; }
    std::string operator()(const Ping&) const { return "Ping"; }
    std::string operator()(const Shutdown&) const { return "Shutdown"; }
  };
  return std::visit(Describe{}, command.value);
}

// Either the command (as described above) or the error text, prefixed to tell them apart.
std::string outcome(std::string_view line) {
  const auto result = IPCCommand::from_json(line);
  // The "ok: " and "error: " prefixes keep an accepted line from passing a row whose expected text
  // happens to match an error message, and the reverse.
  return result.ok() ? "ok: " + describe(result.value()) : "error: " + result.error();
}

// line is a view, so it must point at storage that outlives the test, which the literals and the
// namespace-scope kNest strings do. The row with an embedded NUL builds its view with sv, so the
// length runs past the NUL.
struct Case {
  std::string_view line;
  std::string expected;
};

// Found by argument-dependent lookup in this namespace, PrintTo lets gtest print a failing
// parameter as its input line rather than as raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.line; }

std::string ok(std::string_view description) { return "ok: " + std::string(description); }
std::string fault(std::string_view text) { return "error: " + std::string(text); }

// These are the accepted tags in the order the error text lists them. Each unknown-variant row
// splices this text between the offending tag and the position.
const std::string kVariants =
    "expected one of `scan_process`, `scan_file`, `entropy`, `reload_rules`, `ping`, "
    "`shutdown`";
// The object is one level and the 126 arrays inside "x" add 126 more, for 127 levels. That depth
// is still read, and the member is ignored.
const std::string kNest127 =
    std::string(R"({"command":"ping","x":)") + std::string(126, '[') + std::string(126, ']') + "}";
// With 127 arrays the total is 128 levels. The prefix is 22 characters, so the last '[' sits at
// column 22 + 127 = 149, where the recursion fault is reported.
const std::string kNest128 =
    std::string(R"({"command":"ping","x":)") + std::string(127, '[') + std::string(127, ']') + "}";
// The array form reaches the same depth: the outer list plus 127 arrays gives 128. The prefix
// ["ping", is 8 characters, so the fault is at column 8 + 127 = 135, which shows the limit counts
// levels the same way in both forms.
const std::string kNest128InArrayForm =
    "[\"ping\"," + std::string(127, '[') + std::string(127, ']') + "]";

// One fixture is shared by all five tables, and each table is instantiated under its own prefix so
// a failing row names its table.
class CommandLineTable : public ::testing::TestWithParam<Case> {};

// The line is streamed again so the failure message shows the input next to the differing
// outcomes.
TEST_P(CommandLineTable, GivesTheCommandOrTheExactError) {
  EXPECT_EQ(outcome(GetParam().line), GetParam().expected) << "line: " << GetParam().line;
}

const Case kAccepted[] = {
    {R"({"command":"scan_process","pid":42})", ok("ScanProcess 42")},
    {R"({"pid":42,"command":"scan_process"})", ok("ScanProcess 42")},
    {R"(["scan_process",42])", ok("ScanProcess 42")},
    {R"({"command":"scan_process","pid":4294967295})", ok("ScanProcess 4294967295")},
    {R"({"command":"scan_process","pid":0})", ok("ScanProcess 0")},
    {R"({"command":"scan_file","path":"/var/tmp/a b.bin"})", ok("ScanFile /var/tmp/a b.bin")},
    {R"(["scan_file","/x"])", ok("ScanFile /x")},
    {R"({"command":"scan_file","path":""})", ok("ScanFile ")},
    {R"({"command":"entropy","path":"/tmp/\u00e9\ud83d\ude00\n\"\\\/\t"})",
     ok("Entropy /tmp/\xc3\xa9\xf0\x9f\x98\x80\n\"\\/\t")},
    {R"(["entropy","/e"])", ok("Entropy /e")},
    {R"({"command":"reload_rules"})", ok("ReloadRules")},
    {R"({"command":"ping"})", ok("Ping")},
    {R"(["ping"])", ok("Ping")},
    {R"({"command":"shutdown"})", ok("Shutdown")},
    {R"(["shutdown"])", ok("Shutdown")},
    // Other members are ignored whatever they hold, repeated or not, once well-formed.
    {R"({"command":"ping","pid":"x"})", ok("Ping")},
    {R"({"command":"ping","pid":1,"pid":2,"path":[1,{"a":null}],"path":{}})", ok("Ping")},
    {R"({"command":"scan_file","pid":-1,"path":"/p"})", ok("ScanFile /p")},
    {R"({"x":[true,false,null,-1.5e-3,"\u0000"],"command":"shutdown"})", ok("Shutdown")},
    {" { \"command\" :\t\"ping\" ,\r\n \"x\" : [ ] } ", ok("Ping")},
    {R"({"comm\u0061nd":"ping"})", ok("Ping")},
    {R"({"command":"p\u0069ng"})", ok("Ping")},
    {R"({"command":"scan_process","pid":-0})", ok("ScanProcess 0")},
    {kNest127, ok("Ping")},
};
INSTANTIATE_TEST_SUITE_P(Accepted, CommandLineTable, ::testing::ValuesIn(kAccepted));

// The reading step: where the tag comes from and what may stand in its place.
const Case kReadingFaults[] = {
    {"", fault("EOF while parsing a value at line 1 column 0")},
    {R"({"pid":7})", fault("missing field `command` at line 1 column 9")},
    {R"({"Command":"ping"})", fault("missing field `command` at line 1 column 18")},
    {"{ }", fault("missing field `command` at line 1 column 3")},
    {"[]", fault("missing field `command` at line 1 column 2")},
    {"[ ]", fault("missing field `command` at line 1 column 3")},
    {R"({"command":"Ping"})",
     fault("unknown variant `Ping`, " + kVariants + " at line 1 column 17")},
    {R"({"command":"PING"})",
     fault("unknown variant `PING`, " + kVariants + " at line 1 column 17")},
    {R"(["scanfile"])", fault("unknown variant `scanfile`, " + kVariants + " at line 1 column 11")},
    {R"({"command":"p\"ing"})",
     fault("unknown variant `p\"ing`, " + kVariants + " at line 1 column 19")},
    {R"({"command":"ping","command":"ping"})",
     fault("duplicate field `command` at line 1 column 27")},
    {R"({"command":"nope","command":"ping"})",
     fault("unknown variant `nope`, " + kVariants + " at line 1 column 17")},
    {R"({"command":1})",
     fault("invalid type: integer `1`, expected variant identifier at line 1 column 12")},
    {R"({"command":-7})",
     fault("invalid type: integer `-7`, expected variant identifier at line 1 column 13")},
    {R"({"command":1e3})",
     fault(
         "invalid type: floating point `1000.0`, expected variant identifier at line 1 column 14")},
    {R"({"command":null})",
     fault("invalid type: null, expected variant identifier at line 1 column 15")},
    {R"({"command":true})",
     fault("invalid type: boolean `true`, expected variant identifier at line 1 column 15")},
    {R"({"command": ["ping"]})",
     fault("invalid type: sequence, expected variant identifier at line 1 column 12")},
    {R"({"command":{}})",
     fault("invalid type: map, expected variant identifier at line 1 column 11")},
    {R"([1,"ping"])",
     fault("invalid type: integer `1`, expected variant identifier at line 1 column 2")},
    {R"(["ping"x)", fault("expected `,` or `]` at line 1 column 8")},
    {R"("ping")", fault("invalid type: string \"ping\", expected internally tagged enum IPCCommand "
                        "at line 1 column 6")},
    {"42", fault("invalid type: integer `42`, expected internally tagged enum IPCCommand at line 1 "
                 "column 2")},
    {"-7 x", fault("invalid type: integer `-7`, expected internally tagged enum IPCCommand at line "
                   "1 column 2")},
    {"2.5e-7", fault("invalid type: floating point `2.5e-7`, expected internally tagged enum "
                     "IPCCommand at line 1 column 6")},
    {"true", fault("invalid type: boolean `true`, expected internally tagged enum IPCCommand at "
                   "line 1 column 4")},
    {"false", fault("invalid type: boolean `false`, expected internally tagged enum IPCCommand at "
                    "line 1 column 5")},
    {"null",
     fault("invalid type: null, expected internally tagged enum IPCCommand at line 1 column 4")},
    // The tag is resolved when read: a fault later on the line comes second.
    {R"({"command":"nope","x":})",
     fault("unknown variant `nope`, " + kVariants + " at line 1 column 17")},
};
// A position's column is the last character read. {"pid":7} is 9 characters long, so the missing
// `command` is reported at 9. In {"command":"Ping"} the tag's closing quote is character 17. Tags
// are case-sensitive, only a string may stand as the tag, and an array's first element is read as
// the tag.
INSTANTIATE_TEST_SUITE_P(Reading, CommandLineTable, ::testing::ValuesIn(kReadingFaults));

// The field step: no position, and it comes before the end step.
const Case kFieldFaults[] = {
    {R"({"command":"scan_process"})", fault("missing field `pid`")},
    {R"({"command":"scan_process"} x)", fault("missing field `pid`")},
    {R"({"command":"scan_file","pid":1})", fault("missing field `path`")},
    {R"({"command":"entropy"})", fault("missing field `path`")},
    {R"({"command":"scan_process","pid":1,"pid":2})", fault("duplicate field `pid`")},
    {R"({"command":"scan_file","path":"a","path":"b"})", fault("duplicate field `path`")},
    {R"({"command":"scan_file","path":1,"path":"b"})",
     fault("invalid type: integer `1`, expected a string")},
    {R"({"pid":"1","command":"scan_process","pid":1})",
     fault("invalid type: string \"1\", expected u32")},
    {R"({"command":"scan_process","pid":4294967296})",
     fault("invalid value: integer `4294967296`, expected u32")},
    {R"({"command":"scan_process","pid":18446744073709551615})",
     fault("invalid value: integer `18446744073709551615`, expected u32")},
    {R"({"command":"scan_process","pid":-1})", fault("invalid value: integer `-1`, expected u32")},
    {R"({"command":"scan_process","pid":-9223372036854775808})",
     fault("invalid value: integer `-9223372036854775808`, expected u32")},
    {R"({"command":"scan_process","pid":18446744073709551616})",
     fault("invalid type: floating point `1.8446744073709552e+19`, expected u32")},
    {R"({"command":"scan_process","pid":-9223372036854775809})",
     fault("invalid type: floating point `-9.223372036854776e+18`, expected u32")},
    {R"({"command":"scan_process","pid":5.0})",
     fault("invalid type: floating point `5.0`, expected u32")},
    {R"({"command":"scan_process","pid":1e3})",
     fault("invalid type: floating point `1000.0`, expected u32")},
    {R"({"command":"scan_process","pid":1e-6})",
     fault("invalid type: floating point `1e-6`, expected u32")},
    {R"({"command":"scan_process","pid":"42"})",
     fault("invalid type: string \"42\", expected u32")},
    {R"({"command":"scan_process","pid":"q\"\\\t\r\n\u0000\u0001\u007f\u00e9"})",
     fault("invalid type: string \"q\\\"\\\\\\t\\r\\n\\0\\u{1}\\u{7f}\xc3\xa9\", expected u32")},
    {R"({"command":"scan_process","pid":true})",
     fault("invalid type: boolean `true`, expected u32")},
    {R"({"command":"scan_process","pid":false})",
     fault("invalid type: boolean `false`, expected u32")},
    {R"({"command":"scan_process","pid":null})", fault("invalid type: null, expected u32")},
    {R"({"command":"scan_process","pid":[42]})", fault("invalid type: sequence, expected u32")},
    {R"({"command":"scan_process","pid":{}})", fault("invalid type: map, expected u32")},
    {R"({"command":"scan_file","path":42})",
     fault("invalid type: integer `42`, expected a string")},
    {R"({"command":"entropy","path":null})", fault("invalid type: null, expected a string")},
    {R"({"command":"entropy","path":["/a"]})", fault("invalid type: sequence, expected a string")},
    {R"(["scan_process"])",
     fault("invalid length 0, expected struct variant IPCCommand::ScanProcess with 1 element")},
    {R"(["scan_file"])",
     fault("invalid length 0, expected struct variant IPCCommand::ScanFile with 1 element")},
    {R"(["entropy"])",
     fault("invalid length 0, expected struct variant IPCCommand::Entropy with 1 element")},
    {R"(["scan_process",1,2])", fault("invalid length 2, expected 1 element in sequence")},
    {R"(["scan_file","/a",{},[]])", fault("invalid length 3, expected 1 element in sequence")},
    {R"(["scan_process","1",2])", fault("invalid type: string \"1\", expected u32")},
    {R"(["ping",1])", fault("invalid length 1, expected 0 elements in sequence")},
    {R"(["shutdown",[],{}] x)", fault("invalid length 2, expected 0 elements in sequence")},
};
// These rows carry no position, and a missing field wins over trailing characters after the line.
// 4294967296, one past the u32 range, is an invalid value. 18446744073709551616 is beyond 64-bit
// integers and is read as floating point, so it becomes an invalid type. The array-form length
// counts the elements after the tag.
INSTANTIATE_TEST_SUITE_P(Field, CommandLineTable, ::testing::ValuesIn(kFieldFaults));

// One row per syntax fault, found inside an ignored member where possible, so that the
// fault is reported by the reader and not by the command around it.
const Case kSyntaxFaults[] = {
    {R"({"command":)", fault("EOF while parsing a value at line 1 column 11")},
    {R"({"command":"ping","x":[1,)", fault("EOF while parsing a value at line 1 column 25")},
    {R"({"command":"ping","x":tr)", fault("EOF while parsing a value at line 1 column 24")},
    {R"({"command":"ping","x":-)", fault("EOF while parsing a value at line 1 column 23")},
    {R"({"command":"ping","x":1.)", fault("EOF while parsing a value at line 1 column 24")},
    {R"({"command":"ping","x":1e+)", fault("EOF while parsing a value at line 1 column 25")},
    {R"({"command":"ping")", fault("EOF while parsing an object at line 1 column 17")},
    {R"({"command")", fault("EOF while parsing an object at line 1 column 10")},
    {"{", fault("EOF while parsing an object at line 1 column 1")},
    {R"({"command":"ping","x":{"a":1)", fault("EOF while parsing an object at line 1 column 28")},
    {"[", fault("EOF while parsing a list at line 1 column 1")},
    {R"(["ping")", fault("EOF while parsing a list at line 1 column 7")},
    {R"({"command":"ping","x":[[]  )", fault("EOF while parsing a list at line 1 column 27")},
    {R"({"command":"pi)", fault("EOF while parsing a string at line 1 column 14")},
    {R"({"command":"ping","x":"\)", fault("EOF while parsing a string at line 1 column 24")},
    {R"({"command":"ping","x":"\u12")", fault("EOF while parsing a string at line 1 column 28")},
    {R"({"command":"ping","x":"\ud800)", fault("EOF while parsing a string at line 1 column 29")},
    {R"({"com)", fault("EOF while parsing a string at line 1 column 5")},
    {"}", fault("expected value at line 1 column 1")},
    {R"({"command":"ping","x":})", fault("expected value at line 1 column 23")},
    {R"({"command":"ping","x":[1,}])", fault("expected value at line 1 column 26")},
    {R"({"command":"ping","x":+1})", fault("expected value at line 1 column 23")},
    {R"({"command":"ping","x":.5})", fault("expected value at line 1 column 23")},
    {R"({"command":"ping","x":NaN})", fault("expected value at line 1 column 23")},
    {R"({"command":"ping","x":'a'})", fault("expected value at line 1 column 23")},
    {R"({"command":"ping","x":tru})", fault("expected ident at line 1 column 26")},
    {R"({"command":"ping","x":nul1})", fault("expected ident at line 1 column 26")},
    {R"({"command":"ping","x":False})", fault("expected value at line 1 column 23")},
    {R"({"command":fals})", fault("expected ident at line 1 column 16")},
    {R"({"command" "ping"})", fault("expected `:` at line 1 column 12")},
    {R"({"command":"ping","x"=1})", fault("expected `:` at line 1 column 22")},
    {R"({"command":"ping" "x":1})", fault("expected `,` or `}` at line 1 column 19")},
    {R"({"command":"ping","x":{"a":1]})", fault("expected `,` or `}` at line 1 column 29")},
    {R"(["ping" 1])", fault("expected `,` or `]` at line 1 column 9")},
    {R"({"command":"ping","x":[1}})", fault("expected `,` or `]` at line 1 column 25")},
    {"{1:2}", fault("key must be a string at line 1 column 2")},
    {R"({"command":"ping",x:1})", fault("key must be a string at line 1 column 19")},
    {R"({"command":"ping","x":{,}})", fault("key must be a string at line 1 column 24")},
    {R"({"command":"ping",])", fault("key must be a string at line 1 column 19")},
    {R"({"command":"ping",})", fault("trailing comma at line 1 column 19")},
    {R"(["ping",])", fault("trailing comma at line 1 column 9")},
    {R"({"command":"ping","x":[1, ]})", fault("trailing comma at line 1 column 27")},
    {R"({"command":"ping","x":{"a":1,}})", fault("trailing comma at line 1 column 30")},
    {R"({"command":"ping","x":01})", fault("invalid number at line 1 column 24")},
    {R"({"command":"ping","x":-a})", fault("invalid number at line 1 column 24")},
    {R"({"command":"ping","x":1.e5})", fault("invalid number at line 1 column 25")},
    {R"({"command":"ping","x":1ex})", fault("invalid number at line 1 column 25")},
    {R"({"command":"ping","x":1e+x})", fault("invalid number at line 1 column 26")},
    {R"({"command":"ping","x":1e400})", fault("number out of range at line 1 column 27")},
    {R"({"command":"ping","x":-1.8e308})", fault("number out of range at line 1 column 30")},
    {R"({"command":"ping","x":[1e-400,0e999999999999,-0.0]} x)",
     fault("trailing characters at line 1 column 53")},
    {R"({"command":"ping","x":"\q"})", fault("invalid escape at line 1 column 25")},
    {R"({"command":"ping","x":"\u12g4"})", fault("invalid escape at line 1 column 28")},
    {R"({"command":"ping","x":"\ud800x"})",
     fault("unexpected end of hex escape at line 1 column 30")},
    {R"({"command":"ping","x":"\ud800"})",
     fault("unexpected end of hex escape at line 1 column 30")},
    {R"({"command":"ping","x":"\ud800\n"})",
     fault("unexpected end of hex escape at line 1 column 31")},
    {R"({"command":"ping","x":"\udc00"})",
     fault("lone leading surrogate in hex escape at line 1 column 29")},
    {R"({"command":"ping","x":"\ud800\u0041"})",
     fault("lone leading surrogate in hex escape at line 1 column 35")},
    {R"({"command":"ping","x":"\ud800\ud800"})",
     fault("lone leading surrogate in hex escape at line 1 column 35")},
    {"{\"command\":\"ping\",\"x\":\"a\tb\"}",
     fault("control character (\\u0000-\\u001F) found while parsing a string at line 1 column 25")},
    {"{\"command\":\"ping\",\"x\":\"\x1f\"}",
     fault("control character (\\u0000-\\u001F) found while parsing a string at line 1 column 24")},
    {"{\"command\":\"pi\nng\"}",
     fault("control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15")},
    {"{\"command\":\"ping\",\"x\":\"\0\"}"sv,
     fault("control character (\\u0000-\\u001F) found while parsing a string at line 1 column 24")},
    {kNest128, fault("recursion limit exceeded at line 1 column 149")},
    {kNest128InArrayForm, fault("recursion limit exceeded at line 1 column 135")},
    {R"({"command":"ping"}{"command":"ping"})", fault("trailing characters at line 1 column 19")},
    {R"(["ping"] ])", fault("trailing characters at line 1 column 10")},
};
// Each of these rows is reported by the reader with a position. A number that overflows, such as
// 1e400, is refused, but an underflow such as 1e-400 is not: the last number row only fails at its
// "x", column 53. Raw control characters in a string are refused, tab and NUL included.
INSTANTIATE_TEST_SUITE_P(Syntax, CommandLineTable, ::testing::ValuesIn(kSyntaxFaults));

// A member's name is judged before its colon is read: a second `command` is refused even
// where the colon after it is missing.
const Case kNameBeforeColon[] = {
    {R"({"command":"ping","command" "x"})", fault("duplicate field `command` at line 1 column 27")},
    {R"({"command":"ping","command")", fault("duplicate field `command` at line 1 column 27")},
};
// {"command":"ping", is 18 characters, so the second name ends with its closing quote at column
// 27. The fault is raised there, before any colon is looked for, which is why a missing colon or
// the end of the line never gets reported instead.
INSTANTIATE_TEST_SUITE_P(NameBeforeColon, CommandLineTable, ::testing::ValuesIn(kNameBeforeColon));

}  // namespace
}  // namespace qmt
