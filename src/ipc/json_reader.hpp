// A strict JSON reader (RFC 8259) for command lines. It exists because the agent sees its
// fault texts and their byte columns, so every refusal must be exact and the reading order
// fixed. It reads from left to right, never recurses per nesting level (an explicit stack of
// at most kMaxDepth entries lives in the frame of the call that walks a container), and
// allocates only when a kept string holds escapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmt::json {

// The nesting level that is refused: the outermost container is level 1.
inline constexpr int kMaxDepth = 128;

enum class Fault : std::uint8_t {
  kEofWhileParsingValue,
  kEofWhileParsingObject,
  kEofWhileParsingList,
  kEofWhileParsingString,
  kExpectedValue,
  kExpectedIdent,
  kExpectedColon,
  kExpectedCommaOrBrace,
  kExpectedCommaOrBracket,
  kKeyMustBeAString,
  kTrailingComma,
  kInvalidNumber,
  kNumberOutOfRange,
  kInvalidEscape,
  kUnexpectedEndOfHexEscape,
  kInvalidUnicodeCodePoint,
  kLoneLeadingSurrogate,
  kControlCharacter,
  kRecursionLimitExceeded,
  kTrailingCharacters,
};

std::string_view fault_text(Fault fault);

// A fault with its column: the 1-based byte it was found at, or the text's length when the
// text ended too early.
struct SyntaxFault {
  Fault fault;
  std::size_t column;
};

// "<fault text> at line 1 column <N>"; a command line never holds a line feed.
std::string positioned_text(SyntaxFault fault);

// A value as far as a reader of commands needs it: scalars in full, containers by kind.
struct Value {
  enum class Kind : std::uint8_t {
    kNull,
    kBoolean,
    kUnsigned,
    kSigned,
    kFloat,
    kString,
    kSequence,
    kMap
  };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;  // kUnsigned
  std::int64_t signed_value = 0;     // kSigned: integers below zero (and -0)
  double float_value = 0.0;          // kFloat: always finite
  std::string_view text;             // kString, decoded; valid until the reader's next string
};

// Cursor over one text. Each reading call returns false (or nullopt) after recording the
// first fault; the caller then stops and reports fault().
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The next byte after JSON whitespace, not consumed; -1 at the end of the text.
  int peek_token();
  void advance() { ++pos_; }
  // Bytes consumed so far: the column of a fault at the last consumed byte.
  std::size_t consumed() const { return pos_; }

  // The cursor is on the first byte of a value at nesting `depth` (levels already open).
  // Containers are walked to their end and given by kind only.
  std::optional<Value> read_value(int depth);
  // Like read_value but keeps nothing, so strings are checked without being decoded.
  bool skip_value(int depth);
  // After the opening quote. Decoded text, valid until the next string is read.
  std::optional<std::string_view> read_string();
  // The cursor is after a member name: whitespace, then the colon.
  bool read_colon();

  // Record a fault at the next byte (capped at the end) or at the last consumed byte.
  bool fail_at_next(Fault fault);
  bool fail_at_consumed(Fault fault);

  const SyntaxFault& fault() const { return fault_; }

 private:
  bool scan_string(bool decode);
  bool read_escape(bool decode);
  bool read_unicode_escape(bool decode);
  std::optional<std::uint16_t> read_hex4();
  struct IntegerPart {
    std::uint64_t magnitude = 0;
    bool overflow = false;  // beyond 64 bits: magnitude is meaningless
  };
  bool read_digits();
  std::optional<IntegerPart> read_integer_part();
  std::optional<Value> read_number();
  bool read_ident(std::string_view rest);
  bool walk_container(int depth);
  std::optional<Value> read_scalar(int first, bool decode);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string scratch_;  // decoded text of the last string that held escapes
  bool escaped_ = false;
  SyntaxFault fault_{Fault::kEofWhileParsingValue, 0};
};

// nullopt when `text` is exactly one JSON value with optional whitespace around it, under
// the same grammar, nesting limit and columns as the command reader.
std::optional<SyntaxFault> check_syntax(std::string_view text);
inline bool json_syntax_ok(std::string_view text) { return !check_syntax(text).has_value(); }

}  // namespace qmt::json
