// The task-key owner of a WebSocket channel and the account id read from the property store.

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "test_folder.h"
#include "vekbiz/app_prop_store.h"
#include "vorltask/qxt_manager.h"
#include "vorltask/task.h"
#include "wNet/websocket/request_entity_helpers.h"

namespace wnet_websocket_test {
namespace {

class OwnerOfTasks : public QV_webservice::ISafeBaseUniKeyHelper<OwnerOfTasks> {
 public:
  // The text passed here becomes the front of KeyName(), followed by the qualified class name and
  // a suffix that starts with 0x.
  OwnerOfTasks() : ISafeBaseUniKeyHelper("guid-text", true) {}
};

TEST(WebSocketKeyHelper, TheKeyNamesItsOwnerAndTakesItsTasksAlong) {
  OwnerOfTasks a;
  OwnerOfTasks b;
  EXPECT_EQ(a.KeyName().rfind("guid-text_wnet_websocket_test::(anonymous namespace)::OwnerOfTasks_0x", 0), 0u)
      << a.KeyName();
  // The key can be recomputed from the name alone. Two live owners of one class must still differ,
  // or removing the tasks of one would take those of the other.
  EXPECT_EQ(a.GetUniqueKey(), vorltask::GenerateUniqueKey(a.KeyName()));
  EXPECT_NE(a.GetUniqueKey(), b.GetUniqueKey());

  vorltask::IQXTManager* manager = vorltask::GetQXTManager();
  ASSERT_NE(manager, nullptr);
  vorltask::TaskAttr attr;
  attr.unique_key = a.GetUniqueKey();
  attr.delay_ms = 3600 * 1000;  // never due within the test
  ASSERT_TRUE(manager->PostTask("main.thread.runner", vorltask::CreateVorlTask(attr, [] {})));
  EXPECT_FALSE(a.IsRemoved());
  // The delayed task is still queued at this point, so the zero count below shows that this call
  // removed it and not that it had already run.
  a.RemoveTasks();
  EXPECT_TRUE(a.IsRemoved());
  EXPECT_EQ(manager->RemoveTasksByKey(a.GetUniqueKey(), 0), 0u);  // the first removal took it
}

TEST(WebSocketAccountId, ComesFromTheStoresAccountRecord) {
  wnet_test::TestFolder folder;
  ASSERT_TRUE(folder.ok());
  // Set before the store is fetched, and put back to null at the end so that the temporary folder
  // does not stay configured for later tests.
  platform::settings::Set("paths.data", Json::Value(folder.path()));
  Vek::IVorlAppPropData* store = Vek::GetVorlAppPropDataApi(0);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->RemoveValue(L"Account", L"account_id"));
  // A missing value reads as an empty string.
  EXPECT_EQ(QV_webservice::GetAccountIdFromAppStore(), L"");
  ASSERT_TRUE(store->SetValue(L"Account", L"account_id", L"acct-7"));
  EXPECT_EQ(QV_webservice::GetAccountIdFromAppStore(), L"acct-7");
  ASSERT_TRUE(store->RemoveValue(L"Account", L"account_id"));
  platform::settings::Set("paths.data", Json::Value());
}

}  // namespace
}  // namespace wnet_websocket_test
