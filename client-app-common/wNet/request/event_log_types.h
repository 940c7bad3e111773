// The host event log's entry types and sub-sources that the request engine and its neighbours
// write through an `ns_event_log::EventLogWithSource`. Readers of the host's event log match on
// these numbers, so they never change.
#pragma once

#include <cstdint>

namespace wNet::event_log {

// Entry types.
enum EntryType : int32_t {
  kRequestCreated = 35,            // a request object was created
  kRequestDestroyed = 36,          // a request object was destroyed
  kRequestQueued = 37,             // the runner queued a request at a worker
  kPreparation = 38,               // a request's preparation; opened (begin) and closed (end)
  kProxyQuery = 39,                // a proxy query: {"host"} (sub-source 14)
  kProxyHostCacheHit = 40,         // a proxy query answered from the host cache (sub-source 14)
  kProxyPreDetectedHit = 41,       // a proxy query answered from a pre-detected host (sub-source 14)
  kProxyPreDetect = 42,            // pre-detection of registered hosts: {"hosts"}, opened and closed (sub-source 15)
  kProxyConfigRead = 43,           // a read of the proxy configuration, opened and closed (sub-source 15)
  kProxyDetectReset = 45,          // detection reset: {"clear_cache_pac_file"} (sub-source 15)
  kPacRun = 46,                    // a PAC script run by the script runner, opened and closed (sub-source 14)
  kPacDownload = 47,               // a PAC script download, opened and closed
  kWpadDiscovery = 48,             // a WPAD discovery of the PAC URL, opened and closed (sub-source 14)
  kProxyManualRule = 49,           // a proxy query answered by a manual rule: {"type"} (sub-source 14)
  kProxyBypassed = 50,             // a proxy query's host is on the bypass list (sub-source 14)
  kBackupPacUsed = 51,             // a resolver answers from its backup copy of the PAC script (sub-source 14)
  kProxyDoubleCheck = 52,          // a DIRECT answer is checked again by the WinINet resolver (sub-source 14)
  kProxyResolverRun = 53,          // a resolver takes a proxy question: {"resolver_name"} (sub-source 14)
  kConnectionAccepted = 61,        // the socket-option gate let a new connection go ahead
  kRedirect = 69,                  // a redirect hop: {"source_url", "redirect_url"}
  kRedirectRefusedSameOrigin = 70, // a redirect hop refused by the same-origin rule
  kRedirectRefusedExternal = 71,   // a redirect hop refused by the prevent-external-redirect rule
  kCompletion = 77,                // a request's completion with its timings and results (end)
  kRequestFinished = 78,           // the client delivered a finished request
  kRace = 100,                     // the direct-versus-proxy race: {"Action": "Init" | "Winner" | "Cancel"}
};

// Sub-sources of an entry.
enum SubSource : int32_t {
  kNoSubSource = 0,          // entries of the connection gate and the race
  kProxyQuerySubSource = 14, // proxy queries (PAC downloads among them)
  kProxyDetectionSubSource = 15,  // proxy detection
  kCompletionSubSource = 16,      // request completion
};

}  // namespace wNet::event_log
