/*
 * Builds the colon-joined texts for task names; the 16 spare characters reserved cover both colons
 * and an int of up to 11 characters, so appending needs no reallocation.
 */
#include "wNet/common/event_driven_loop/task_location.h"

#include <sstream>

namespace wNet {

std::string MakeTaskLocation(std::string_view path, int line, std::string_view name) {
  std::string text;
  text.reserve(path.size() + name.size() + 16);
  text.append(path).append(":").append(std::to_string(line)).append(":").append(name);
  return text;
}

std::string MakeTaskNameWithPointer(const void* pointer, std::string_view name) {
  std::ostringstream os;
  os << pointer << ":" << name;
  return os.str();
}

}  // namespace wNet
