/*
 * Splits, joins and edits paths purely as text: the file system is not consulted, links are not
 * resolved and ".." is not collapsed. DirName and BaseName drop trailing separators first, while
 * the extension methods use the text as it stands, so "a.txt/" has no extension. The editing
 * methods return a new path and leave this one unchanged.
 */
#include "veklib/file_path.h"

#include "veklib/utf8.h"

namespace Vek {
namespace {

// The path without trailing separators (the root stays "/").
std::string_view StripTrailing(std::string_view p) {
  while (p.size() > 1 && p.back() == FilePath::kSeparator) p.remove_suffix(1);
  return p;
}

// Position of the extension's dot in the last component, or npos.
size_t ExtensionDot(std::string_view path) {
  const size_t slash = path.rfind(FilePath::kSeparator);
  const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view name = path.substr(start);
  // ".." needs its own test: its last dot is at position 1, so the check for a leading dot would
  // let it through.
  if (name == "." || name == "..") return std::string_view::npos;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string_view::npos;
  // Turns the offset in the name into one in the whole path: in "/a.b/c.txt" the name starts at 5
  // and its dot is at 1, giving 6.
  return start + dot;
}

}  // namespace

FilePath::FilePath(const wchar_t* wide) : path_(WideToUtf8(detail::ViewOf(wide))) {}
FilePath::FilePath(const std::wstring& wide) : path_(WideToUtf8(wide)) {}
FilePath::FilePath(const CStringT<wchar_t>& wide) : path_(WideToUtf8(wide.view())) {}

CStringT<wchar_t> FilePath::AsWide() const { return CStringT<wchar_t>(Utf8ToWide(path_)); }

FilePath FilePath::Append(std::string_view component) const {
  if (component.empty()) return *this;
  if (component.front() == kSeparator) return *this;
  // Keeps a relative component relative, and back() below needs a non-empty string.
  if (path_.empty()) return FilePath(component);
  std::string joined = path_;
  if (joined.back() != kSeparator) joined.push_back(kSeparator);
  joined.append(component);
  return FilePath(std::move(joined));
}

FilePath FilePath::DirName() const {
  std::string_view p = StripTrailing(path_);
  if (p.empty()) return FilePath(".");
  const size_t slash = p.rfind(kSeparator);
  if (slash == std::string_view::npos) return FilePath(".");
  if (slash == 0) return FilePath("/");
  // Stripping again removes doubled separators: "a//b" is cut to "a/" and then to "a".
  return FilePath(StripTrailing(p.substr(0, slash)));
}

FilePath FilePath::BaseName() const {
  std::string_view p = StripTrailing(path_);
  if (p == "/") return FilePath("/");
  const size_t slash = p.rfind(kSeparator);
  return FilePath(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string FilePath::Extension() const {
  const size_t dot = ExtensionDot(path_);
  return dot == std::string::npos ? std::string() : path_.substr(dot);
}

FilePath FilePath::RemoveExtension() const {
  const size_t dot = ExtensionDot(path_);
  return dot == std::string::npos ? *this : FilePath(path_.substr(0, dot));
}

FilePath FilePath::AddExtension(std::string_view extension) const {
  if (extension.empty() || extension == ".") return *this;
  std::string out = path_;
  if (extension.front() != '.') out.push_back('.');
  out.append(extension);
  return FilePath(std::move(out));
}

// Compares whole components, so "a/../b" matches and "a/..b" does not. After a trailing separator
// start equals the size; that last component is empty and ends the loop.
bool FilePath::ReferencesParent() const {
  size_t start = 0;
  while (start <= path_.size()) {
    size_t end = path_.find(kSeparator, start);
    if (end == std::string::npos) end = path_.size();
    if (std::string_view(path_).substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace Vek
