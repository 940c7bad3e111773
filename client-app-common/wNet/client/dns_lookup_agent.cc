#include "wNet/client/dns_lookup_agent.h"

#include <atomic>

namespace QV_webservice {

namespace {

std::atomic<uint64_t> g_unique_counter{0};

std::string NewUniqueName() { return "dns_" + std::to_string(g_unique_counter.fetch_add(1)); }

}  // namespace

struct DNSLookupAgent::Shared {
  std::mutex state_lock;
  std::function<void()> callback;
  std::mutex result_lock;
  std::list<DNSLookupResult> results;
  std::string last_error;
};

DNSLookupAgent::DNSLookupAgent()
    : shared_(std::make_shared<Shared>()), pump_task_name_("DNSLookupAgentPump_" + NewUniqueName()) {}

DNSLookupAgent::~DNSLookupAgent() = default;

std::string DNSLookupAgent::GetLastErrorText() {
  std::lock_guard<std::mutex> guard(shared_->state_lock);
  return shared_->last_error;
}

void DNSLookupAgent::SetCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> guard(shared_->state_lock);
  shared_->callback = std::move(callback);
}

void DNSLookupAgent::QueryTXT(const std::string& name, const std::string& userData) {
  DNSLookupResult result{NewUniqueName(), name, userData, {}, "channel_ not initialzied. Init error: "};
  {
    std::lock_guard<std::mutex> guard(shared_->result_lock);
    shared_->results.push_back(std::move(result));
  }
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> guard(shared_->state_lock);
    callback = shared_->callback;
  }
  if (callback) callback();
}

std::list<DNSLookupResult> DNSLookupAgent::TakeResults() {
  std::list<DNSLookupResult> out;
  std::lock_guard<std::mutex> guard(shared_->result_lock);
  out.swap(shared_->results);
  return out;
}

void DNSLookupAgent::Init() {}

void DNSLookupAgent::Uninit() {}

}  // namespace QV_webservice
