// libcurl read and seek callbacks over a Vek::IVorlFileStream (the stream is the callback data).
//
// Called by libcurl on the request's worker thread.
#pragma once

#include <curl/curl.h>

#include <cstddef>

namespace QV_webservice {

// CURLOPT_READFUNCTION: the stream's read of size x nitems bytes; 0 without a stream or buffer;
// CURL_READFUNC_ABORT when a file stream hit a read error (a short body would otherwise be sent
// as if it were whole).
size_t ReadFileStreamForCurl(char* buffer, size_t size, size_t nitems, void* stream);

// CURLOPT_SEEKFUNCTION: the stream's seek; CURL_SEEKFUNC_OK on success, CURL_SEEKFUNC_FAIL on
// failure or without a stream.
int SeekFileStreamForCurl(void* stream, curl_off_t offset, int origin);

}  // namespace QV_webservice
