// Reading a command line in three steps: the reading step walks the whole value and resolves
// the `command` tag the moment it is read; the field step converts the variant's field from
// what the reading step kept; the end step allows only whitespace after the value. The first
// fault ends the reading. Only members that could be a field (`pid`, `path`) and the first
// element after an array's tag are kept, since nothing else can reach a command.
#include "ipc/command.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/number_text.hpp"
#include "base/text_escape.hpp"
#include "base/utf8.hpp"
#include "ipc/json_reader.hpp"

namespace qmt {
namespace {

using json::Reader;
using Step = json::Reader::Step;
using json::Value;

enum class Tag : std::uint8_t { kScanProcess, kScanFile, kEntropy, kReloadRules, kPing, kShutdown };

constexpr std::array<std::string_view, 6> kWireNames = {
    "scan_process", "scan_file", "entropy", "reload_rules", "ping", "shutdown",
};

std::optional<Tag> tag_named(std::string_view name) {
  for (std::size_t i = 0; i < kWireNames.size(); ++i) {
    if (kWireNames[i] == name) return static_cast<Tag>(i);
  }
  return std::nullopt;
}

// Text of the agent's own input inside an error: always valid UTF-8, so that the reply and
// the log line stay valid even for bytes the connection would never hand over.
std::string_view valid_text(std::string_view text, std::string& storage) {
  if (utf8::is_valid(text)) return text;
  storage = utf8::replace_invalid(text);
  return storage;
}

// A value kept for the field step; unlike Value it owns its text.
struct Kept {
  Value value;
  std::string text;

  explicit Kept(const Value& v) : value(v), text(v.text) { value.text = {}; }
};

// "boolean `true`", "integer `-7`", "floating point `1000.0`", "string \"a\\tb\"", "null",
// "sequence", "map": how a value is named in "invalid type" faults.
std::string kind_text(const Value& value, std::string_view text) {
  switch (value.kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBoolean:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::kUnsigned:
      return "integer `" + std::to_string(value.unsigned_value) + "`";
    case Value::Kind::kSigned:
      return "integer `" + std::to_string(value.signed_value) + "`";
    case Value::Kind::kFloat:
      return "floating point `" + json_float_text(value.float_value) + "`";
    case Value::Kind::kString: {
      std::string storage;
      std::string out = "string \"";
      append_debug_escaped(out, valid_text(text, storage));
      out += '"';
      return out;
    }
    case Value::Kind::kSequence:
      return "sequence";
    case Value::Kind::kMap:
      return "map";
  }
  return "value";
}

Error syntax_error(const Reader& reader) { return Error{json::positioned_text(reader.fault())}; }

// Members with one field name, in line order as far as the field step looks at them: the
// first one, and whether another followed.
struct FieldMembers {
  std::optional<Kept> first;
  bool repeated = false;
};

// What the reading step keeps.
struct Reading {
  Tag tag = Tag::kPing;
  bool array_form = false;
  FieldMembers pid;                   // object form
  FieldMembers path;                  // object form
  std::optional<Kept> first_element;  // array form: the element after the tag
  std::size_t element_count = 0;      // array form: elements after the tag
};

// The reading step over one line: walks the whole value from left to right and keeps in
// reading() what the field step needs. The reader owns the grammar; this step only decides
// what each member or element means.
class ReadingStep {
 public:
  explicit ReadingStep(Reader& reader) : reader_(reader) {}

  // nullopt when the value was read; the first fault otherwise.
  std::optional<Error> run();
  Reading& reading() { return reading_; }

 private:
  std::optional<Error> read_object_form();
  std::optional<Error> read_array_form();
  std::optional<Error> read_tag();
  // A fault of this step, positioned at the last byte read.
  Error at_cursor(std::string text) const {
    return Error{json::positioned_text(std::move(text), reader_.consumed())};
  }

  Reader& reader_;
  Reading reading_;
};

std::optional<Error> ReadingStep::run() {
  const int c = reader_.peek_value();
  if (c == '{' || c == '[') {
    if (!reader_.enter()) return syntax_error(reader_);
    return c == '{' ? read_object_form() : read_array_form();
  }
  const auto value = reader_.read_value();
  if (!value) return syntax_error(reader_);
  return at_cursor("invalid type: " + kind_text(*value, value->text) +
                   ", expected internally tagged enum IPCCommand");
}

// The value of `command` (or an array's first element), resolved at once; the cursor is
// before it.
std::optional<Error> ReadingStep::read_tag() {
  const int c = reader_.peek_value();
  if (c == '[' || c == '{') {
    // Refused before the container is read: the column is the byte before its bracket.
    return at_cursor(std::string("invalid type: ") + (c == '[' ? "sequence" : "map") +
                     ", expected variant identifier");
  }
  const auto value = reader_.read_value();
  if (!value) return syntax_error(reader_);
  if (value->kind != Value::Kind::kString) {
    return at_cursor("invalid type: " + kind_text(*value, {}) + ", expected variant identifier");
  }
  if (const auto tag = tag_named(value->text)) {
    reading_.tag = *tag;
    return std::nullopt;
  }
  std::string storage;
  return at_cursor("unknown variant `" + std::string(valid_text(value->text, storage)) +
                   "`, expected one of `scan_process`, `scan_file`, `entropy`, "
                   "`reload_rules`, `ping`, `shutdown`");
}

// The object is open.
std::optional<Error> ReadingStep::read_object_form() {
  bool tagged = false;
  for (;;) {
    const Step step = reader_.next();
    if (step == Step::kFault) return syntax_error(reader_);
    if (step == Step::kEnd) break;
    const std::string_view name = reader_.name();
    if (name == "command") {
      if (tagged) return at_cursor("duplicate field `command`");
      if (auto fault = read_tag()) return fault;
      tagged = true;
      continue;
    }
    FieldMembers* field = name == "pid" ? &reading_.pid : name == "path" ? &reading_.path : nullptr;
    if (field != nullptr && !field->first) {
      const auto value = reader_.read_value();
      if (!value) return syntax_error(reader_);
      field->first.emplace(*value);
      continue;
    }
    if (field != nullptr) field->repeated = true;
    if (!reader_.skip_value()) return syntax_error(reader_);
  }
  if (!tagged) return at_cursor("missing field `command`");
  return std::nullopt;
}

// The array is open.
std::optional<Error> ReadingStep::read_array_form() {
  reading_.array_form = true;
  Step step = reader_.next();
  if (step == Step::kFault) return syntax_error(reader_);
  if (step == Step::kEnd) return at_cursor("missing field `command`");
  if (auto fault = read_tag()) return fault;
  for (;;) {
    step = reader_.next();
    if (step == Step::kFault) return syntax_error(reader_);
    if (step == Step::kEnd) return std::nullopt;
    ++reading_.element_count;
    if (reading_.element_count > 1) {
      if (!reader_.skip_value()) return syntax_error(reader_);
      continue;
    }
    const auto value = reader_.read_value();
    if (!value) return syntax_error(reader_);
    reading_.first_element.emplace(*value);
  }
}

// The field step's view of one field: the value to convert, and the fault for a field that
// is absent or has company.
struct FieldStep {
  std::string_view name;     // "pid", "path"
  std::string_view variant;  // "ScanProcess", ...
};

Result<Kept*> field_value(Reading& reading, const FieldStep& step) {
  if (reading.array_form) {
    if (reading.first_element) return &*reading.first_element;
    return Error{"invalid length 0, expected struct variant IPCCommand::" +
                 std::string(step.variant) + " with 1 element"};
  }
  FieldMembers& members = step.name == "pid" ? reading.pid : reading.path;
  if (members.first) return &*members.first;
  return Error{"missing field `" + std::string(step.name) + "`"};
}

// Checked after a successful conversion, since a conversion fault is reported at once.
std::optional<Error> extra_fault(const Reading& reading, const FieldStep& step) {
  if (reading.array_form) {
    if (reading.element_count <= 1) return std::nullopt;
    return Error{"invalid length " + std::to_string(reading.element_count) +
                 ", expected 1 element in sequence"};
  }
  const FieldMembers& members = step.name == "pid" ? reading.pid : reading.path;
  if (!members.repeated) return std::nullopt;
  return Error{"duplicate field `" + std::string(step.name) + "`"};
}

Result<std::uint32_t> to_pid(const Kept& kept) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  const Value& value = kept.value;
  if (value.kind == Value::Kind::kUnsigned && value.unsigned_value <= kMax) {
    return static_cast<std::uint32_t>(value.unsigned_value);
  }
  if (value.kind == Value::Kind::kSigned && value.signed_value == 0) return 0u;  // "-0"
  if (value.kind == Value::Kind::kUnsigned || value.kind == Value::Kind::kSigned) {
    return Error{"invalid value: " + kind_text(value, {}) + ", expected u32"};
  }
  return Error{"invalid type: " + kind_text(value, kept.text) + ", expected u32"};
}

Result<std::string> to_path(Kept& kept) {
  if (kept.value.kind == Value::Kind::kString) return std::move(kept.text);
  return Error{"invalid type: " + kind_text(kept.value, kept.text) + ", expected a string"};
}

template <typename Command, typename Convert>
Result<IPCCommand> with_field(Reading& reading, const FieldStep& step, Convert convert) {
  auto kept = field_value(reading, step);
  if (!kept) return Error{kept.error()};
  auto field = convert(*kept.value());
  if (!field) return Error{field.error()};
  if (auto fault = extra_fault(reading, step)) return std::move(*fault);
  return IPCCommand{Command{std::move(field).value()}};
}

template <typename Command>
Result<IPCCommand> without_field(const Reading& reading) {
  if (reading.array_form && reading.element_count > 0) {
    return Error{"invalid length " + std::to_string(reading.element_count) +
                 ", expected 0 elements in sequence"};
  }
  return IPCCommand{Command{}};
}

Result<IPCCommand> field_step(Reading& reading) {
  switch (reading.tag) {
    case Tag::kScanProcess:
      return with_field<ScanProcess>(reading, {"pid", "ScanProcess"}, to_pid);
    case Tag::kScanFile:
      return with_field<ScanFile>(reading, {"path", "ScanFile"}, to_path);
    case Tag::kEntropy:
      return with_field<Entropy>(reading, {"path", "Entropy"}, to_path);
    case Tag::kReloadRules:
      return without_field<ReloadRules>(reading);
    case Tag::kPing:
      return without_field<Ping>(reading);
    case Tag::kShutdown:
      return without_field<Shutdown>(reading);
  }
  return without_field<Ping>(reading);
}

}  // namespace

Result<IPCCommand> IPCCommand::from_json(std::string_view line) {
  Reader reader(line);
  ReadingStep reading(reader);
  if (auto fault = reading.run()) return std::move(*fault);
  auto command = field_step(reading.reading());
  if (!command) return command;
  if (!reader.finish()) return syntax_error(reader);
  return command;
}

}  // namespace qmt
