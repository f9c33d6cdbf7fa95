// core/flags.h: the command-line grammar the programs share: an argument read as a flag, a
// program's flags looked up in its own table (a new flag is one entry there), and a flag's
// value taken after '=' or from the next argument. Each program keeps its own messages.
// Header-only, so that the simulator, which links no library of ours, reads flags alike.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace vantrel {

// An argument that starts with '-' and is more than "-": "-name" or "--name", the name ending
// at the first '=' and the rest its value ("--name=value"). "--" alone has an empty name.
struct FlagArg {
  std::string_view Name;
  std::optional<std::string_view> Value;
  bool TwoDashes = false;
};

inline std::optional<FlagArg> flagArg(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return std::nullopt;
  FlagArg f;
  f.TwoDashes = arg[1] == '-';
  arg.remove_prefix(f.TwoDashes ? 2 : 1);
  if (const size_t eq = arg.find('='); eq != std::string_view::npos) {
    f.Value = arg.substr(eq + 1);
    arg = arg.substr(0, eq);
  }
  f.Name = arg;
  return f;
}

// The entry of table whose Name is name, or nullptr.
template <class Entry>
const Entry* findFlag(std::span<const Entry> table, std::string_view name) {
  for (const Entry& e : table) {
    if (e.Name == name) return &e;
  }
  return nullptr;
}

// The value of flag f read at args[i]: the one after '=', else the next argument (i then moves
// onto it); nothing when f has none and args[i] is the last.
template <class Args>
std::optional<std::string_view> flagValue(const FlagArg& f, const Args& args, size_t& i) {
  if (f.Value) return f.Value;
  if (i + 1 >= std::size(args)) return std::nullopt;
  return std::string_view(args[++i]);
}

}  // namespace vantrel
