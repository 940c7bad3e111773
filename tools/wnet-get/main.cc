// wnet-get: fetches one URL through libwNet.so the way the host application drives it. The
// library is loaded with dlopen (WNET_LIBRARY names it; by default the loader finds "libwNet.so"),
// its module object is registered, given the host's delegates, told
// "com.Vorl.app.mainboard.notifyAfterInit", and its heartbeat is called from this program's main
// loop until the request's callback (or, for a download, the download's result) has run, or SIGINT
// or SIGTERM asks the run to stop (stop_signal.h); both terminate notifications and TermModule end
// it.
//
// Where the body goes (and which engine carries a file) is output_sink.h's; a plain GET into a file
// is xfer_download.h's; an upload (-T) is xfer_upload.h's; how the outcome becomes the exit code
// and the error line is outcome.h's; what -v shows is wire_log.h's.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "exit_codes.h"
#include "get_options.h"
#include "host/idle_handler.h"
#include "host/main_loop.h"
#include "host_delegates.h"
#include "module_host.h"
#include "outcome.h"
#include "output_sink.h"
#include "pelm/ref_count.h"
#include "progress_bar.h"
#include "settings/settings.h"
#include "stop_signal.h"
#include "terminal_text.h"
#include "veklib/utf8.h"
#include "wNet/client/callbackable_entity.h"
#include "wNet/client/client_faces.h"
#include "wNet/client/emitters.h"
#include "wNet/filexfer/file_xfer_client.h"
#include "wNet/request/request_listeners.h"
#include "wNet/wnet_module.h"
#include "wire_log.h"
#include "xfer_download.h"
#include "xfer_upload.h"

namespace {

using QV_webservice::wNetHttpRequestEntity;
using wnet_get::GetOptions;

// The user's manual proxy and trusted certificates in the settings the library reads.
constexpr const char* kManualProxyKey = "proxy.ie.proxy";
constexpr const char* kCaFileKey = "tls.ca_file";
// A transfer without --max-time is still bounded, so a stuck library cannot hang the program; with
// it, the library's own time-out ends the transfer and this bound only backs it up.
constexpr std::chrono::hours kLongestRun{24};
constexpr std::chrono::seconds kDeadlineMargin{5};
// How often -v reads the memory log while the transfer runs.
constexpr std::chrono::milliseconds kWireReadEvery{50};
constexpr size_t kDefaultColumns = 80;
// The entity's content kind that adds no content-type line of the library's own.
constexpr int32_t kNoContentTypeLine = 4;
constexpr size_t kReadChunk = 64 * 1024;

bool g_silent = false;

// One error line on stderr, made safe for the terminal.
void Error(const std::string& text) {
  if (!g_silent) std::fprintf(stderr, "wnet-get: %s\n", wnet_get::TerminalSafe(text).c_str());
}

// The whole content of `path` ("-" is stdin); false with `error` set.
bool ReadWholeFile(const std::string& path, std::string& out, std::string& error) {
  const bool stdinput = path == "-";
  const int fd = stdinput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  out.clear();
  char chunk[kReadChunk];
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof(chunk));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      error = "cannot read " + (stdinput ? std::string("stdin") : path) + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    out.append(chunk, static_cast<size_t>(got));
  }
  if (!stdinput) ::close(fd);
  return ok;
}

// A -F file must be a regular file that can be read: a device or FIFO would never end.
bool CheckFormFile(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) error = "cannot read " + path + ": not a regular file";
  return regular;
}

std::wstring Wide(const std::string& text) { return Vek::Utf8ToWide(text); }

int EntityMethod(wnet_get::BaseMethod base) {
  switch (base) {
    case wnet_get::BaseMethod::kGet: return wNetHttpRequestEntity::kMethodGet;
    case wnet_get::BaseMethod::kPost: return wNetHttpRequestEntity::kMethodPost;
    case wnet_get::BaseMethod::kPut: return wNetHttpRequestEntity::kMethodPut;
    case wnet_get::BaseMethod::kPatch: return wNetHttpRequestEntity::kMethodPatch;
    case wnet_get::BaseMethod::kDelete: return wNetHttpRequestEntity::kMethodDelete;
  }
  return wNetHttpRequestEntity::kMethodGet;
}

size_t TerminalColumns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultColumns;
}

// A request's progress listener: the library calls it on the transfer's worker thread and on the
// host's main thread with the amounts of a download or an upload.
class ProgressMeter final : public QV_webservice::IWPAdvDownloadingProgress {
 public:
  explicit ProgressMeter(wnet_get::TransferAmounts& amounts) : amounts_(amounts) {}
  void OnDownloadingProgress(const Vek::CStringT<wchar_t>&, double total, double now) override {
    amounts_.Set(Bytes(now), Bytes(total));
  }

 private:
  static uint64_t Bytes(double amount) {
    if (!(amount > 0)) return 0;
    return amount >= 9.2e18 ? static_cast<uint64_t>(9.2e18) : static_cast<uint64_t>(amount);
  }
  wnet_get::TransferAmounts& amounts_;
};

void WriteStderr(const std::string& text) {
  if (text.empty()) return;
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// Adds the -H lines to the entity: "Name: value" as a header, "Name:" as a line that removes the
// header of that name (libcurl's own included). A second line of a name already taken goes as a
// whole line, so both are sent, as curl sends them.
void AddHeaders(const GetOptions& options, wNetHttpRequestEntity& entity) {
  for (const std::string& line : options.headers) {
    const size_t colon = line.find(':');
    const size_t start = line.find_first_not_of(" \t", colon + 1);
    const std::string name = line.substr(0, colon);
    const std::string value = start == std::string::npos ? std::string() : line.substr(start);
    if (value.empty()) {
      entity.headers[Wide(name + ":")] = L"";
    } else if (entity.headers.count(Wide(name)) == 0) {
      entity.headers[Wide(name)] = Wide(value);
    } else {
      entity.headers[Wide(name + ": " + value)] = L"";
    }
  }
}

// Builds the entity from the command line; the exit code of a local failure, or 0.
int FillEntity(const GetOptions& options, const wnet_get::OutputTarget& target, wNetHttpRequestEntity& entity) {
  const wnet_get::MethodPlan plan = options.Plan();
  entity.url = Wide(options.url);
  entity.method = EntityMethod(plan.base);
  entity.prepare = 1;  // the result delegate sees the request before it goes out
  entity.callback_thread_mode = QV_webservice::CallbackableEntity::kCallbackOnMainThread;
  entity.big_response = 1;  // stdout and streams get the whole body, however large
  if (target.kind == wnet_get::OutputKind::kLibraryFile) entity.local_save_path = Wide(target.path);
  entity.transfer_timeout_seconds = options.MaxTimeWholeSeconds();
  AddHeaders(options, entity);
  // No content-type line of the library's own: libcurl sends its default for -d unless a -H
  // line names or removes one, so a request never carries two.
  entity.content_kind = kNoContentTypeLine;
  std::string body;
  for (size_t i = 0; i < options.data.size(); ++i) {
    std::string item = options.data[i];
    if (!item.empty() && item[0] == '@') {
      std::string error;
      if (!ReadWholeFile(item.substr(1), item, error)) {
        Error("(26) " + error);
        return wnet_get::kExitReadError;
      }
    }
    if (i > 0) body.push_back('&');
    body += item;
  }
  entity.body = std::move(body);
  for (const wnet_get::FormPart& part : options.form) {
    if (part.file.empty()) {
      entity.form_fields[Wide(part.name)] = Wide(part.value);
      continue;
    }
    std::string error;
    if (!CheckFormFile(part.file, error)) {
      Error("(26) " + error);
      return wnet_get::kExitReadError;
    }
    QV_webservice::PostFileEntry entry;
    entry.field_name = Wide(part.name);
    entry.path = Wide(part.file);
    entry.content_type = L"application/octet-stream";
    entity.post_files.push_back(entry);
  }
  return wnet_get::kExitOk;
}

// The -I output: the response header lines of the last hop as received.
std::string HeadText(const wnet_get::RequestFacts& facts) {
  std::string text;
  for (const std::string& line : facts.head) text += line;
  return text;
}

// With -x, whether the request went through that proxy; the program says so when it did not.
// `through` names where it went, when known.
void ReportProxyUse(const GetOptions& options, wnet_get::ProxyUse use, const std::string& through) {
  if (options.proxy.empty()) return;
  if (use == wnet_get::ProxyUse::kDirect) {
    Error("the proxy " + options.proxy + " was not used: the request went direct");
  } else if (use == wnet_get::ProxyUse::kThrough && options.verbose) {
    std::fprintf(stderr, "* through the proxy %s\n", wnet_get::TerminalSafe(through).c_str());
  }
}

// Whether a download streamed to stdout ended with an answer of 400 or above whose body is to be
// shown (no -f, nothing written to stdout yet).
bool ShowsErrorAnswer(const GetOptions& options, const wnet_get::TransferReport& report) {
  return !options.fail_on_http_error && report.delivered && !report.over_time && report.write_error.empty() &&
         report.download_reason != 0 && report.http_status >= 400 && report.http_status <= 599;
}

// The faces of the module object wnet-get calls.
struct Faces {
  wNet::IUrlRequestClient* client = nullptr;
  wNet::IUrlRequestClientInternal* internal = nullptr;
  Vek::IQVIdleHandler* idle = nullptr;
  wXfer::IFileXferClient* files = nullptr;
};

// The request entity's part of a run: emits it, waits for its callback and fills the report;
// `body` receives what the callback kept.
void RunEntityRequest(wNet::IUrlRequestClient& client, host::MainLoop& loop, const GetOptions& options,
                      wNetHttpRequestEntity& entity, wnet_get::TransferAmounts& amounts,
                      wnet_get::TransferReport& report, std::string& body) {
  ProgressMeter meter(amounts);
  bool delivered = false;
  entity.transfer_progress = &meter;
  entity.handler = [&delivered, &body](wNetHttpRequestEntity& e) {
    if (e.response.Body() != nullptr) body.assign(e.response.Body(), e.response.BodyLength());
    delivered = true;
  };
  if (client.EmitRequest(&entity) == 0) {
    report.refused = true;
  } else {
    // The library's own time-out ends the transfer; this bound only backs it up.
    const auto bound = options.max_time_seconds > 0
                           ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::seconds(report.max_time_seconds) + kDeadlineMargin)
                           : std::chrono::duration_cast<std::chrono::milliseconds>(kLongestRun);
    (void)loop.RunUntil([&] { return delivered || wnet_get::StopSignal() != 0; }, bound);
  }
  entity.transfer_progress = nullptr;
  entity.handler = nullptr;
  report.delivered = delivered;
  report.stop_signal = delivered ? 0 : wnet_get::StopSignal();
  report.over_time = entity.failure_code == QV_webservice::kEmitFailOverTime;
  report.curl_code = entity.response.curl_result;
  report.http_status = entity.http_status;
  report.failure_code = entity.failure_code;
  report.download_placed = entity.download_success != 0;
}

int Run(const GetOptions& options) {
  const wnet_get::TargetCheck check = wnet_get::ChooseOutput(options);
  if (!check.ok) {
    Error("(23) " + check.error);
    return wnet_get::kExitWriteError;
  }
  const bool download =
      check.target.kind == wnet_get::OutputKind::kDownload || check.target.kind == wnet_get::OutputKind::kStdoutDownload;
  const bool upload = options.Upload();
  if (upload) {
    struct stat source {};
    if (::stat(options.upload_file.c_str(), &source) == 0 && S_ISDIR(source.st_mode)) {
      std::fprintf(stderr, "wnet-get: -T needs a file, %s is a folder (wnet-get --help shows the options)\n",
                   wnet_get::TerminalSafe(options.upload_file).c_str());
      return wnet_get::kExitUsage;
    }
  }
  bool managed = download || upload;  // carried by the file-transfer manager (until a fallback below)
  if (!options.proxy.empty()) platform::settings::Set(kManualProxyKey, options.proxy);
  if (!options.ca_file.empty()) platform::settings::Set(kCaFileKey, options.ca_file);
  if (options.segments > 0) wnet_get::ApplySegments(options.segments);
  if (download) wnet_get::BoundQueuedBytes();

  // A download into a file or an upload needs no entity; every other request is built (and its -d
  // files read) before the library is loaded. A GET streamed to stdout keeps one for an error answer.
  xqv::ref_auto_ptr<wNetHttpRequestEntity> entity;
  if (check.target.kind != wnet_get::OutputKind::kDownload && !upload) {
    entity = xqv::ref_auto_ptr<wNetHttpRequestEntity>(new wNetHttpRequestEntity());
    const int code = FillEntity(options, check.target, *entity);
    if (code != wnet_get::kExitOk) return code;
  }

  host::MainLoop loop;  // this thread is the host's main thread from here on
  wnet_get::InstallStopSignals();
  host::ModuleHost module;
  const char* library = std::getenv("WNET_LIBRARY");
  if (!module.Load(library != nullptr && *library != '\0' ? library : "libwNet.so") || !module.Init()) {
    Error(module.error());
    return wnet_get::kExitNoLibrary;
  }
  Faces faces;
  faces.client = module.FaceAs<wNet::IUrlRequestClient>(wNet::module::kClassClient);
  faces.internal = module.FaceAs<wNet::IUrlRequestClientInternal>(wNet::module::kClassClientInternal);
  faces.idle = module.FaceAs<Vek::IQVIdleHandler>(wNet::module::kClassIdleHandler);
  faces.files = module.FaceAs<wXfer::IFileXferClient>(wNet::module::kClassFileXferClient);
  if (faces.client == nullptr || faces.internal == nullptr || faces.idle == nullptr ||
      (managed && faces.files == nullptr)) {
    Error(managed ? "the module object serves no file-transfer manager" : "the module object serves no request client");
    module.Term();
    return wnet_get::kExitNoLibrary;
  }
  wNet::IUrlRequestClient& client = *faces.client;
  wnet_get::HostResultDelegate results(options.Plan());
  wnet_get::HostProxyServiceDelegate prompts(options.insecure);
  faces.internal->SetResultDelegate(&results);
  client.SetProxyServiceDelegate(&prompts);
  module.Notify(wNet::module::kNotifyAfterInit);

  const auto start = wnet_get::ProgressBar::Clock::now();
  wnet_get::TransferAmounts amounts;
  wnet_get::ProgressBar bar(!options.silent && ::isatty(STDERR_FILENO) != 0, TerminalColumns(), start);
  // The wire log is read for -v, and for a download or an upload with -x (whose requests the result
  // delegate never sees) to tell whether the proxy was used.
  const bool readWire = options.verbose || (managed && !options.proxy.empty());
  wnet_get::WireLogReader wire;
  wnet_get::ProxyWitness witness;
  auto lastWireRead = start;
  const auto takeWire = [&] {
    for (const std::string& line : wire.TakeNewLines()) {
      witness.See(line);
      if (options.verbose) std::fprintf(stderr, "%s\n", line.c_str());
    }
  };
  if (readWire) (void)wire.TakeNewLines();  // the lines of the library's start are not the request's
  if (options.verbose) {
    std::fprintf(stderr, "* %s %s\n", wnet_get::TerminalSafe(options.EffectiveMethod()).c_str(),
                 wnet_get::TerminalSafe(wnet_get::MaskUrlCredentials(options.url)).c_str());
    if (check.target.kind == wnet_get::OutputKind::kDownload) {
      std::fprintf(stderr, "* downloading into %s through the file-transfer manager\n",
                   wnet_get::TerminalSafe(check.target.path).c_str());
    } else if (upload) {
      std::fprintf(stderr, "* uploading %s through the file-transfer manager\n",
                   wnet_get::TerminalSafe(options.upload_file).c_str());
    } else if (download) {
      std::fprintf(stderr, "* streaming to stdout through the file-transfer manager\n");
    }
  }
  loop.SetIdleCallback([&] {
    faces.idle->OnIdle();
    prompts.AnswerPrompt(client);
    const auto now = wnet_get::ProgressBar::Clock::now();
    WriteStderr(bar.Update(now, amounts.done(), amounts.total()));
    if (readWire && now - lastWireRead >= kWireReadEvery) {
      lastWireRead = now;
      takeWire();
    }
  });

  wnet_get::TransferReport report;
  report.url = wnet_get::MaskUrlCredentials(options.url);
  report.target = check.target;
  report.fail_on_http_error = options.fail_on_http_error;
  report.max_time_seconds = options.MaxTimeWholeSeconds();
  std::string body;
  if (managed) {
    // The library puts no overall time-out on a download or an upload: --max-time is this
    // program's own deadline.
    const auto bound = options.max_time_seconds > 0
                           ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::duration<double>(options.max_time_seconds))
                           : std::chrono::duration_cast<std::chrono::milliseconds>(kLongestRun);
    if (upload) {
      wnet_get::RunXferUpload(*faces.files, loop, options, bound, amounts, report, body);
    } else {
      wnet_get::RunXferDownload(*faces.files, loop, options, bound, amounts, report, body);
      if (report.target.kind == wnet_get::OutputKind::kStdoutDownload && ShowsErrorAnswer(options, report) && body.empty()) {
        // The download engine keeps no error answer: the request asks again and its body goes to
        // stdout, as curl shows it.
        managed = false;
        report = wnet_get::TransferReport{};
        report.url = wnet_get::MaskUrlCredentials(options.url);
        report.target = check.target;
        report.target.kind = wnet_get::OutputKind::kStdout;
        report.max_time_seconds = options.MaxTimeWholeSeconds();
        report.fail_on_http_error = options.fail_on_http_error;
        RunEntityRequest(client, loop, options, *entity, amounts, report, body);
      }
    }
  } else {
    RunEntityRequest(client, loop, options, *entity, amounts, report, body);
  }
  if (readWire) takeWire();
  WriteStderr(bar.Finish(wnet_get::ProgressBar::Clock::now(), amounts.done(), amounts.total()));

  const wnet_get::RequestFacts& facts = results.facts();
  if (!managed) report.curl_text = facts.curl_text;
  report.cert_reason = wnet_get::CertificateProblem(prompts.certificate_reason());
  if (managed) {
    ReportProxyUse(options, witness.use(), options.proxy);
  } else if (facts.finished) {
    ReportProxyUse(options, facts.proxy_type == ProxyType_Direct ? wnet_get::ProxyUse::kDirect : wnet_get::ProxyUse::kThrough,
                   facts.proxy_host + ":" + std::to_string(facts.proxy_port));
  }
  const wnet_get::ExitDecision decision = wnet_get::DecideExit(report);
  int code = decision.code;
  if (!decision.message.empty()) Error(decision.message);
  if (decision.write_body) {
    std::string error;
    if (!wnet_get::WriteBody(report.target, options.head ? HeadText(facts) : body, error)) {
      Error("(23) " + error);
      code = wnet_get::kExitWriteError;
    }
  }
  loop.SetIdleCallback(nullptr);
  entity.reset();
  client.SetProxyServiceDelegate(nullptr);
  faces.internal->SetResultDelegate(nullptr);
  module.Term();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (wnet-get URL | head -c1) is a write error to report, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  const wnet_get::ParseResult parsed = wnet_get::ParseGetOptions(argc, argv);
  if (!parsed.options) {
    std::fprintf(stderr, "wnet-get: %s (wnet-get --help shows the options)\n",
                 wnet_get::TerminalSafe(parsed.error).c_str());
    return wnet_get::kExitUsage;
  }
  if (parsed.options->help) {
    std::fputs(wnet_get::UsageText(), stdout);
    return wnet_get::kExitOk;
  }
  g_silent = parsed.options->silent;
  return Run(*parsed.options);
}
