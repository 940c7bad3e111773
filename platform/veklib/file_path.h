// Vek::FilePath: a file-system path held as UTF-8 text, with the usual component operations.
//
// Built from narrow (UTF-8) or wide text, so a wide path from an interface can be passed straight
// to the file helpers of veklib/file_util.h. The separator is '/'; a Windows-style "\" is an
// ordinary character on this platform, so join components with Append() rather than by hand.
//
// A value; any thread may use it.
#pragma once

#include <string>
#include <string_view>

#include "veklib/cstring.h"

namespace Vek {

class FilePath {
 public:
  static constexpr char kSeparator = '/';

  FilePath() = default;
  FilePath(std::string_view utf8) : path_(utf8) {}                 // NOLINT
  FilePath(const char* utf8) : path_(detail::ViewOf(utf8)) {}      // NOLINT
  FilePath(const std::string& utf8) : path_(utf8) {}               // NOLINT
  FilePath(const CStringT<char>& utf8) : path_(utf8.str()) {}      // NOLINT
  FilePath(const wchar_t* wide);                                   // NOLINT
  FilePath(const std::wstring& wide);                              // NOLINT
  FilePath(const CStringT<wchar_t>& wide);                         // NOLINT

  const std::string& value() const { return path_; }
  const char* c_str() const { return path_.c_str(); }
  CStringT<wchar_t> AsWide() const;
  bool empty() const { return path_.empty(); }

  // This path, a separator when needed, and `component`. An absolute component is refused (the
  // answer is this path unchanged) so outside text can never move a path elsewhere.
  FilePath Append(std::string_view component) const;
  FilePath Append(const std::string& component) const { return Append(std::string_view(component)); }
  FilePath Append(const char* component) const { return Append(detail::ViewOf(component)); }
  FilePath Append(const FilePath& component) const { return Append(std::string_view(component.path_)); }
  // The folder part ("." for a bare name, "/" for the root); trailing separators are ignored.
  FilePath DirName() const;
  // The last component.
  FilePath BaseName() const;
  // The extension of the last component with its dot (".crdownload"), or empty. A name that
  // starts with its only dot (".profile") has none.
  std::string Extension() const;
  FilePath RemoveExtension() const;
  // Adds `extension` (with or without its dot); an empty extension changes nothing.
  FilePath AddExtension(std::string_view extension) const;
  FilePath ReplaceExtension(std::string_view extension) const { return RemoveExtension().AddExtension(extension); }
  bool IsAbsolute() const { return !path_.empty() && path_[0] == kSeparator; }
  // True when a component is "..".
  bool ReferencesParent() const;

  friend bool operator==(const FilePath&, const FilePath&) = default;
  friend auto operator<=>(const FilePath&, const FilePath&) = default;

 private:
  std::string path_;
};

}  // namespace Vek
