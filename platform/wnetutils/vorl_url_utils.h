// The URL utility of the platform's networking utilities, as the library reaches it.
//
// `GetVorlUrlUtils()` answers the process's URL utility: a built-in instance unless a test
// replaced it with SetVorlUrlUtils() (null stands for "no URL utility", which callers handle:
// empty masked URLs, no maker-domain matches).
//
// Thread-safe: every operation may be called from any thread at once.
#pragma once

#include "wnetutils/url_split.h"

#include <string>
#include <string_view>

namespace Vek {

class IVorlUrlUtils {
 public:
  virtual ~IVorlUrlUtils() = default;

  // The log form of a URL (wnetutils/url_mask.h).
  virtual std::string MaskUrlForLog(std::string_view url) const = 0;
  // Splits an absolute URL (wnetutils/url_split.h).
  virtual bool SplitUrl(std::string_view url, wnetutils::UrlParts& parts) const = 0;
  // The maker-domain test; flags as wnetutils::MakerDomainFlags (wnetutils/service_domains.h).
  virtual bool IsMakerDomainUrl(std::string_view url, int flags) const = 0;
  // The pattern of maker domain `index` (0 to 4), empty when none.
  virtual std::string GetMakerDomainPattern(int index) const = 0;
  // The pattern of the developer domain, empty when none.
  virtual std::string GetDeveloperDomainPattern() const = 0;
  // True for a URL that splits, has the scheme http, https, ws or wss, and has no user info.
  virtual bool IsValidWebUrl(std::string_view url) const = 0;
};

}  // namespace Vek

namespace QV_webservice {

class VorlUrlUtilsImp final : public Vek::IVorlUrlUtils {
 public:
  std::string MaskUrlForLog(std::string_view url) const override;
  bool SplitUrl(std::string_view url, wnetutils::UrlParts& parts) const override;
  bool IsMakerDomainUrl(std::string_view url, int flags) const override;
  std::string GetMakerDomainPattern(int index) const override;
  std::string GetDeveloperDomainPattern() const override;
  bool IsValidWebUrl(std::string_view url) const override;
};

}  // namespace QV_webservice

// The process's URL utility; null only after SetVorlUrlUtils(nullptr).
Vek::IVorlUrlUtils* GetVorlUrlUtils();
// Replaces the process's URL utility (null: none) and returns the previous one. For tests; the
// caller keeps `utils` alive until it restores the previous one.
Vek::IVorlUrlUtils* SetVorlUrlUtils(Vek::IVorlUrlUtils* utils);
// The built-in instance, to restore after a replacement.
Vek::IVorlUrlUtils* DefaultVorlUrlUtils();
