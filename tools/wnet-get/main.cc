// wnet-get: fetches one URL through libwNet.so the way the host application drives it. The
// library is loaded with dlopen (WNET_LIBRARY names it; by default the loader finds "libwNet.so"),
// its module object is registered, told "com.Vorl.app.mainboard.notifyAfterInit", and its
// heartbeat is called from this program's main loop until the request's callback has run; both
// terminate notifications and TermModule end it.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "exit_codes.h"
#include "get_options.h"
#include "host/idle_handler.h"
#include "host/main_loop.h"
#include "module_host.h"
#include "progress_bar.h"
#include "settings/settings.h"
#include "veklib/utf8.h"
#include "wNet/client/callbackable_entity.h"
#include "wNet/client/client_faces.h"
#include "wNet/client/emitters.h"
#include "wNet/request/request_listeners.h"
#include "download_outcome.h"
#include "xfer_download.h"

namespace {

using QV_webservice::wNetHttpRequestEntity;
using wnet_get::GetOptions;

constexpr const char* kClientClassId = "vorlus.class.IWNetAPI";
constexpr const char* kIdleClassId = "vorlus.class.CLASS_ID_IQVIdleHandler";
// The user's manual proxy in the settings the library's proxy detection reads.
constexpr const char* kManualProxyKey = "proxy.ie.proxy";
// A transfer without --max-time is still bounded, so a stuck library cannot hang the program.
constexpr std::chrono::hours kLongestRun{24};
constexpr size_t kDefaultColumns = 80;

bool g_silent = false;

void Error(const std::string& text) {
  if (!g_silent) std::fprintf(stderr, "wnet-get: %s\n", text.c_str());
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::wstring Wide(const std::string& text) { return Vek::Utf8ToWide(text); }

bool IsSecretHeader(const std::string& name) {
  static const char* const kSecret[] = {"authorization", "proxy-authorization", "cookie", "set-cookie"};
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (const char* secret : kSecret) {
    if (lower == secret) return true;
  }
  return false;
}

// Splits a -H line (checked to hold a colon) into its name and its value without leading blanks.
std::pair<std::string, std::string> SplitHeader(const std::string& line) {
  const size_t colon = line.find(':');
  const size_t value = line.find_first_not_of(" \t", colon + 1);
  return {line.substr(0, colon), value == std::string::npos ? std::string() : line.substr(value)};
}

// "Name: value" for -v, with the value of a credential header replaced.
std::string ShownHeader(const std::string& name, const std::string& value) {
  return name + ": " + (IsSecretHeader(name) ? std::string("*****") : value);
}

int MethodCode(const std::string& method) {
  if (method == "GET") return wNetHttpRequestEntity::kMethodGet;
  if (method == "POST") return wNetHttpRequestEntity::kMethodPost;
  if (method == "PUT") return wNetHttpRequestEntity::kMethodPut;
  if (method == "PATCH") return wNetHttpRequestEntity::kMethodPatch;
  if (method == "DELETE") return wNetHttpRequestEntity::kMethodDelete;
  return -1;
}

size_t TerminalColumns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultColumns;
}

// Receives the library's progress calls on the main thread and draws the bar.
class ProgressListener final : public QV_webservice::IWPAdvDownloadingProgress {
 public:
  explicit ProgressListener(bool enabled)
      : bar_(enabled, TerminalColumns(), wnet_get::ProgressBar::Clock::now()) {}
  void OnDownloadingProgress(const Vek::CStringT<wchar_t>&, double total, double now) override {
    total_ = total > 0 ? static_cast<uint64_t>(total) : 0;
    done_ = now > 0 ? static_cast<uint64_t>(now) : 0;
    Write(bar_.Update(wnet_get::ProgressBar::Clock::now(), done_, total_));
  }
  void Finish() { Write(bar_.Finish(done_, total_)); }

 private:
  static void Write(const std::string& text) {
    if (text.empty()) return;
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }
  wnet_get::ProgressBar bar_;
  uint64_t done_ = 0;
  uint64_t total_ = 0;
};

// What the callback saw. The entity's body may point into the request, which is gone once the
// callback returns, so the callback copies it.
struct Outcome {
  bool delivered = false;
  std::string body;
};

// Builds the entity from the command line; the exit code of a local failure, or 0.
int FillEntity(const GetOptions& options, wNetHttpRequestEntity& entity) {
  entity.url = Wide(options.url);
  entity.method = MethodCode(options.EffectiveMethod());
  entity.callback_thread_mode = QV_webservice::CallbackableEntity::kCallbackOnMainThread;
  entity.want_headers = 1;
  entity.big_response = 1;  // stdout gets the whole body, however large
  if (!options.output.empty()) entity.local_save_path = Wide(options.output);
  if (options.max_time_seconds > 0) {
    entity.transfer_timeout_seconds = static_cast<uint32_t>(std::ceil(options.max_time_seconds));
  }
  for (const std::string& line : options.headers) {
    const auto [name, value] = SplitHeader(line);
    entity.headers[Wide(name)] = Wide(value);
  }
  std::string body;
  for (size_t i = 0; i < options.data.size(); ++i) {
    std::string item = options.data[i];
    if (!item.empty() && item[0] == '@') {
      const std::string path = item.substr(1);
      if (!ReadWholeFile(path, item)) {
        Error("cannot read " + path);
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
    std::ifstream probe(part.file, std::ios::binary);
    if (!probe) {
      Error("cannot read " + part.file);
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

void ShowRequest(const GetOptions& options) {
  std::fprintf(stderr, "> %s %s\n", options.EffectiveMethod().c_str(), options.url.c_str());
  for (const std::string& line : options.headers) {
    const auto [name, value] = SplitHeader(line);
    std::fprintf(stderr, "> %s\n", ShownHeader(name, value).c_str());
  }
  if (!options.proxy.empty()) std::fprintf(stderr, "* through proxy %s\n", options.proxy.c_str());
}

void ShowResponse(const wNetHttpRequestEntity& entity) {
  std::fprintf(stderr, "< HTTP status %d\n", entity.http_status);
  for (const auto& [name, value] : entity.response.header_list) {
    std::fprintf(stderr, "< %s\n", ShownHeader(name, value).c_str());
  }
}

int Run(const GetOptions& options) {
  if (MethodCode(options.EffectiveMethod()) < 0) {
    Error("unsupported method " + options.EffectiveMethod() + " (GET, POST, PUT, PATCH or DELETE)");
    return wnet_get::kExitUsage;
  }
  if (!options.proxy.empty()) {
    platform::settings::Set(kManualProxyKey, options.proxy);
  }

  host::MainLoop loop;  // this thread is the host's main thread from here on
  host::ModuleHost module;
  const char* library = std::getenv("WNET_LIBRARY");
  if (!module.Load(library != nullptr && *library != '\0' ? library : "libwNet.so") || !module.Init()) {
    Error(module.error());
    return wnet_get::kExitNoLibrary;
  }
  auto* client = module.FaceAs<wNet::IUrlRequestClient>(kClientClassId);
  auto* idle = module.FaceAs<Vek::IQVIdleHandler>(kIdleClassId);
  if (client == nullptr || idle == nullptr) {
    Error("the module object serves no request client");
    module.Term();
    return wnet_get::kExitNoLibrary;
  }
  module.Notify(host::ModuleHost::kNotifyAfterInit);
  loop.SetIdleCallback([idle] { idle->OnIdle(); });

  // A GET into a file is a download: the file-transfer manager runs it, as for the host.
  if (options.EffectiveMethod() == "GET" && (!options.output.empty() || options.remote_name)) {
    std::string target = options.output;
    std::string name_error;
    int code = wnet_get::kExitOk;
    if (target.empty() && !wnet_get::RemoteFileName(options.url, target, name_error)) {
      Error(name_error);
      code = wnet_get::kExitWriteError;
    } else {
      if (options.verbose) ShowRequest(options);
      code = wnet_get::RunXferDownload(
          module, loop, options, target, !options.silent && ::isatty(STDERR_FILENO) != 0,
          [](const std::string& line) { Error(line); },
          [](const std::string& name, const std::string& value) {
            std::fprintf(stderr, "< %s\n", ShownHeader(name, value).c_str());
          });
    }
    module.Term();
    return code;
  }

  auto* entity = new wNetHttpRequestEntity();
  entity->AddRef();
  int code = FillEntity(options, *entity);
  ProgressListener progress(!options.silent && ::isatty(STDERR_FILENO) != 0);
  Outcome outcome;
  if (code == wnet_get::kExitOk) {
    entity->download_progress = &progress;
    entity->handler = [&outcome](wNetHttpRequestEntity& e) {
      if (e.response.Body() != nullptr) outcome.body.assign(e.response.Body(), e.response.BodyLength());
      outcome.delivered = true;
    };
    if (options.verbose) ShowRequest(options);
    if (client->EmitRequest(entity) == 0) {
      Error("the library refused the request");
      code = wnet_get::kExitNoLibrary;
    } else {
      const auto bound = options.max_time_seconds > 0
                             ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::duration<double>(options.max_time_seconds + 5))
                             : std::chrono::duration_cast<std::chrono::milliseconds>(kLongestRun);
      if (!loop.RunUntil([&] { return outcome.delivered; }, bound)) {
        Error("the transfer did not finish in time");
        code = wnet_get::kExitTimedOut;
      }
    }
  }
  if (outcome.delivered) {
    progress.Finish();
    if (options.verbose) ShowResponse(*entity);
    if (entity->response.curl_result != 0) {
      Error("transfer failed: libcurl error " + std::to_string(entity->response.curl_result));
      code = entity->response.curl_result;
    } else if (entity->failure_code == QV_webservice::kEmitFailOverTime) {
      Error("the transfer ran over its time");
      code = wnet_get::kExitTimedOut;
    } else if (entity->succeeded == 0 && entity->http_status <= 0) {
      Error("the request failed (code " + std::to_string(entity->failure_code) + ")");
      code = wnet_get::kExitNoLibrary;
    } else if (options.fail_on_http_error && entity->http_status >= 400) {
      Error("the server answered " + std::to_string(entity->http_status));
      code = wnet_get::kExitHttpError;
    } else if (options.output.empty() && !outcome.body.empty()) {
      std::fwrite(outcome.body.data(), 1, outcome.body.size(), stdout);
      std::fflush(stdout);
    }
  }
  entity->download_progress = nullptr;
  entity->Release();
  module.Term();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const wnet_get::ParseResult parsed = wnet_get::ParseGetOptions(argc, argv);
  if (!parsed.options) {
    std::fprintf(stderr, "wnet-get: %s (wnet-get --help shows the options)\n", parsed.error.c_str());
    return wnet_get::kExitUsage;
  }
  if (parsed.options->help) {
    std::fputs(wnet_get::UsageText(), stdout);
    return wnet_get::kExitOk;
  }
  g_silent = parsed.options->silent;
  return Run(*parsed.options);
}
