// The stages of one request that the direct-versus-proxy race hears of through its sink
// (`IRequestRaceObserver::OnRequestStage`). The race decides on these numbers, so they never change.
#pragma once

namespace QV_webservice::httprequest {

enum RequestRaceStage : int {
  kRaceStageFirstData = 1,    // the first response body data arrived
  kRaceStageFirstHeader = 2,  // the first response header line arrived
  kRaceStageCompleted = 4,    // the transfer completed with a status
};

}  // namespace QV_webservice::httprequest
