// Where wnet-get puts the body, and the checks that make a write failure an error line (exit 23)
// instead of a silent exit 0:
//
// - stdout (no -o, or -o -): the body arrives in memory and is written here;
// - a regular file, or a path where nothing is yet (-o FILE, or -O's name from the URL): a plain
//   GET is downloaded by the module's file-transfer manager (IFileXferClient::DownloadUrl), any
//   other method by the request itself; either writes a temporary file beside the target and puts
//   it in place when the transfer succeeded (with -I, which downloads nothing, wnet-get writes the
//   header lines into the file itself);
// - anything else that already exists at the path and is not a folder (a FIFO, a device node, a
//   socket, a symbolic link): the body arrives in memory and is written into it as a stream, as
//   curl does; the node itself is never replaced or removed.
//
// The path is checked before the request goes out (a missing folder, a folder in place of the file,
// a file that cannot be written), so a request whose body has nowhere to go is never sent.
//
// Thread affinity: none; the writes happen on the host loop's thread.
#pragma once

#include <string>
#include <string_view>

#include "get_options.h"

namespace wnet_get {

enum class OutputKind {
  kStdout,       // written by wnet-get to its stdout
  kDownload,     // downloaded into the file by the module's file-transfer manager (a plain GET)
  kLibraryFile,  // downloaded into the file by the request itself (any other method)
  kFile,         // a regular file (or a new one) written whole by wnet-get
  kStream,       // written by wnet-get into an existing node that is not a regular file
};

struct OutputTarget {
  OutputKind kind = OutputKind::kStdout;
  std::string path;  // the -o path; empty for stdout
  // What the error lines call it: the path, or "stdout".
  std::string Name() const { return kind == OutputKind::kStdout ? std::string("stdout") : path; }
};

struct TargetCheck {
  bool ok = false;
  OutputTarget target;
  std::string error;  // set when !ok: "cannot write PATH: REASON"
};

// Who writes a regular or new file.
enum class FileWriter {
  kDownloadEngine,  // kDownload
  kRequest,         // kLibraryFile
  kSelf,            // kFile
};

// Decides where the body of `output` (the -o value; empty or "-" for stdout) goes; a regular or
// new file gets `writer`'s kind.
[[nodiscard]] TargetCheck CheckOutput(const std::string& output, FileWriter writer);

// The same for a whole command line: -O names the file after the URL, -I writes its file itself, a
// plain GET goes to the file-transfer manager and any other method to the request.
[[nodiscard]] TargetCheck ChooseOutput(const GetOptions& options);

// The last segment of the URL's path, as it stands in the URL (not percent-decoded, as curl -O
// does). False, with `error` set, when there is none or it is "." or "..".
[[nodiscard]] bool RemoteFileName(std::string_view url, std::string& name, std::string& error);

// Writes `body` to a kStdout, kFile or kStream target. On failure answers false with `error` set to one
// line naming the target and the cause. A FIFO without a reader blocks the open, as with curl.
[[nodiscard]] bool WriteBody(const OutputTarget& target, std::string_view body, std::string& error);

}  // namespace wnet_get
