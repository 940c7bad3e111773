// nginx announcing alternative services: a finished request adds its host to the Alt-Svc cache
// only while the feature toggle is on.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "nginx_server.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "wNet/http/alternative_service_mgr.h"
#include "wNet/request/http_request.h"

namespace {

using QV_webservice::httprequest::CHttpRequest;
using QV_webservice::httprequest::HttpRequestCreateParam_s;
using wNet::AlternativeServiceMgr;

// Runs one real request per toggle state against a local nginx whose replies carry an Alt-Svc
// header, then hands the finished request to the cache manager and asks whether the host is known.
// The header itself is checked in both rounds, so a miss in the first round comes from the toggle
// and not from a server that announced nothing.
TEST(AltSvcNginx, AnnouncedServicesAreCachedOnlyUnderTheToggle) {
  WNET_SKIP_UNLESS_BINARY(wnet_test::NginxServer::kBinary);
  wnet_test::TestFolder folder;
  ASSERT_TRUE(folder.ok());
  wnet_test::NginxServer::Options options;
  options.server_directives = "add_header Alt-Svc 'h3=\":443\"; ma=86400' always;";
  wnet_test::NginxServer nginx(folder.path(), options);
  ASSERT_TRUE(nginx.WriteFile("a.txt", "alt"));
  ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
  AlternativeServiceMgr::DestroyInstance();
  AlternativeServiceMgr* mgr = AlternativeServiceMgr::GetInstance();

  // The off round has to come first: the cache is not emptied between rounds, so an entry stored
  // with the toggle on would still be there.
  for (const bool toggle : {false, true}) {
    SCOPED_TRACE(toggle);
    platform::settings::Set("toggle.web.enable_quic_protocol", Json::Value(toggle));
    HttpRequestCreateParam_s param(7, nginx.Url("/a.txt"));
    CHttpRequest request(param);
    request.SetAsNeedParseResponseHead();
    ASSERT_EQ(request.SyncEmitRequest(), 1);
    ASSERT_EQ(request.GetHttpStatus(), 200);
    Vek::CStringT<char> announced;
    ASSERT_EQ(request.GetResponseHead("alt-svc", announced), 1);
    mgr->AddEntriesOfResponse(&request);
    EXPECT_EQ(mgr->HasValidAltsvcCache(nginx.Url("/other")), toggle);
  }
  platform::settings::ClearOverrides();
  AlternativeServiceMgr::DestroyInstance();
}

}  // namespace
