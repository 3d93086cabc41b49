// libcurl, loaded on first use: most runs never make a request, and loading libcurl with its
// dependencies at start-up costs more than everything else the launcher does before serving.
#pragma once

#include <curl/curl.h>

#include <string>

namespace tavin::http {

// The few libcurl functions the launcher calls.
struct CurlAPI {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_reset)(CURL*);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  // The multi interface: several transfers at once on shared connections.
  CURLM* (*multi_init)();
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_wait)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
  const char* (*multi_strerror)(CURLMcode);
};

// Loads libcurl and runs its global initialisation, once per process and safely from any thread.
// Returns nullptr when libcurl can't be loaded; loadCurlError() then tells why.
const CurlAPI* loadCurl();
const std::string& loadCurlError();

}  // namespace tavin::http
