// Feeds arbitrary bytes to the command reader. Besides surviving them under the sanitizers,
// the reader must agree with an independent JSON reader on which texts are JSON, report a
// syntax fault exactly as its own syntax check does, keep every column within the line, and
// produce error texts that travel intact inside a JSON reply.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "ipc/command.hpp"
#include "ipc/json_reader.hpp"
#include "ipc/reply.hpp"

namespace {

[[noreturn]] void violated(const char* property, std::string_view input, std::string_view detail) {
  std::fprintf(stderr, "property violated: %s\ninput (%zu bytes): %.*s\ndetail: %.*s\n", property,
               input.size(), static_cast<int>(input.size()), input.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Deepest bracket nesting outside strings; exact for JSON texts, an estimate otherwise.
int bracket_depth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// The column of "... at line 1 column N", or -1 for a text without it.
long column_of(std::string_view error) {
  constexpr std::string_view kMarker = " at line 1 column ";
  const std::size_t at = error.rfind(kMarker);
  if (at == std::string_view::npos) return -1;
  return std::strtol(std::string(error.substr(at + kMarker.size())).c_str(), nullptr, 10);
}

bool is_syntax_fault(std::string_view error) {
  for (int f = 0; f <= static_cast<int>(qmt::json::Fault::kTrailingCharacters); ++f) {
    const std::string_view text = qmt::json::fault_text(static_cast<qmt::json::Fault>(f));
    if (error.starts_with(text) && error.substr(text.size()).starts_with(" at line 1 column ")) {
      return true;
    }
  }
  return false;
}

void check_error(std::string_view input, const std::string& error,
                 const std::optional<qmt::json::SyntaxFault>& syntax) {
  if (const long column = column_of(error);
      column > static_cast<long>(input.size()) || (column == 0 && !input.empty())) {
    violated("column within the line", input, error);
  }
  if (is_syntax_fault(error) && (!syntax || qmt::json::positioned_text(*syntax) != error)) {
    violated("a syntax fault is the syntax check's fault", input, error);
  }
  const std::string reply = qmt::error_reply(error);
  const auto parsed = nlohmann::json::parse(reply, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != 1 ||
      parsed.value("error", std::string()) != error) {
    violated("the error reply is JSON carrying the error text", input, reply);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto command = qmt::IPCCommand::from_json(input);
  const auto syntax = qmt::json::check_syntax(input);

  if (command.ok() && syntax) {
    violated("an accepted command is JSON", input, qmt::json::positioned_text(*syntax));
  }
  if (!command.ok()) check_error(input, command.error(), syntax);

  // The independent reader skips a leading byte order mark and takes a NUL byte for the end
  // of the text; neither is JSON, so such texts are not compared.
  const bool comparable = qmt::utf8::is_valid(input) && !input.starts_with("\xEF\xBB\xBF") &&
                          input.find('\0') == std::string_view::npos &&
                          bracket_depth(input) < qmt::json::kMaxDepth &&
                          !(syntax && syntax->fault == qmt::json::Fault::kNumberOutOfRange);
  if (comparable && nlohmann::json::accept(input) != !syntax) {
    violated("agreement with the independent reader", input,
             syntax ? qmt::json::positioned_text(*syntax) : "accepted here, refused there");
  }
  return 0;
}
