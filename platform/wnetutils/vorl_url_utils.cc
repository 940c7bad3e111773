/*
 * Holds the process's current URL utility in one atomic pointer, which starts at a built-in
 * instance and can be swapped at run time. The implementation passes each call to the wnetutils
 * function behind it; only the web URL test adds rules of its own.
 */
#include "wnetutils/vorl_url_utils.h"

#include "wnetutils/service_domains.h"
#include "wnetutils/url_mask.h"

#include <atomic>

namespace {

std::atomic<Vek::IVorlUrlUtils*>& Current() {
  // Initialised on first use, so a call made during static initialisation elsewhere already finds
  // the built-in instance.
  static std::atomic<Vek::IVorlUrlUtils*> current{DefaultVorlUrlUtils()};
  return current;
}

}  // namespace

Vek::IVorlUrlUtils* DefaultVorlUrlUtils() {
  static QV_webservice::VorlUrlUtilsImp* instance = new QV_webservice::VorlUrlUtilsImp();  // lives to exit
  return instance;
}

Vek::IVorlUrlUtils* GetVorlUrlUtils() { return Current().load(std::memory_order_acquire); }

Vek::IVorlUrlUtils* SetVorlUrlUtils(Vek::IVorlUrlUtils* utils) {
  // Swaps in one atomic step; the release half pairs with the acquire load in GetVorlUrlUtils, so
  // readers see a fully built object.
  return Current().exchange(utils, std::memory_order_acq_rel);
}

namespace QV_webservice {

std::string VorlUrlUtilsImp::MaskUrlForLog(std::string_view url) const { return wnetutils::MaskUrlForLog(url); }

bool VorlUrlUtilsImp::SplitUrl(std::string_view url, wnetutils::UrlParts& parts) const {
  return wnetutils::SplitUrl(url, parts);
}

bool VorlUrlUtilsImp::IsMakerDomainUrl(std::string_view url, int flags) const {
  return wnetutils::IsMakerDomainUrl(url, flags);
}

std::string VorlUrlUtilsImp::GetMakerDomainPattern(int index) const { return wnetutils::MakerDomainPattern(index); }

std::string VorlUrlUtilsImp::GetDeveloperDomainPattern() const { return wnetutils::DeveloperDomainPattern(); }

bool VorlUrlUtilsImp::IsValidWebUrl(std::string_view url) const {
  wnetutils::UrlParts parts;
  if (!wnetutils::SplitUrl(url, parts) || !parts.user_info.empty()) return false;
  return parts.scheme == "http" || parts.scheme == "https" || parts.scheme == "ws" || parts.scheme == "wss";
}

}  // namespace QV_webservice
