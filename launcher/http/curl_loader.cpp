/*
 * Opens libcurl at run time, fills a table of its functions and initialises it, all within the
 * first call to either public function. The outcome sits in one static object: loadCurl() hands
 * out its table only if each step succeeded, and loadCurlError() gives the reason otherwise. A
 * failure is kept as well, so later calls don't try again.
 */
#include "http/curl_loader.h"

#include <dlfcn.h>

namespace tavin::http {
namespace {

// The table may be partly filled when ok is false, so it must not be used then; error is empty
// when ok is true.
struct Loaded {
  CurlAPI api{};
  bool ok = false;
  std::string error;
};

// Resolves one symbol into fn; false (with the loader's text in error) when it is missing.
template <typename Fn>
bool resolve(void* lib, const char* name, Fn& fn, std::string& error) {
  // Fn is deduced from the pointer passed in, so the symbol takes the signature declared for it in
  // CurlAPI.
  fn = reinterpret_cast<Fn>(::dlsym(lib, name));
  if (fn != nullptr) return true;
  const char* why = ::dlerror();
  error = why != nullptr ? why : std::string(name) + " is missing";
  return false;
}

Loaded load() {
  Loaded l;
  // The library stays loaded for the rest of the process: transfers may run at any time.
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    l.error = why != nullptr ? why : "libcurl.so.4: cannot be loaded";
    return l;
  }
  // Kept out of the table because it is called only here.
  CURLcode (*globalInit)(long) = nullptr;
  CurlAPI& a = l.api;
  // The chain stops at the first missing symbol, whose error is the one kept. One gap fails the
  // whole load, so callers need not check single entries for null.
  if (!resolve(lib, "curl_global_init", globalInit, l.error) ||
      !resolve(lib, "curl_easy_init", a.easy_init, l.error) ||
      !resolve(lib, "curl_easy_setopt", a.easy_setopt, l.error) ||
      !resolve(lib, "curl_easy_perform", a.easy_perform, l.error) ||
      !resolve(lib, "curl_easy_getinfo", a.easy_getinfo, l.error) ||
      !resolve(lib, "curl_easy_reset", a.easy_reset, l.error) ||
      !resolve(lib, "curl_easy_cleanup", a.easy_cleanup, l.error) ||
      !resolve(lib, "curl_easy_strerror", a.easy_strerror, l.error) ||
      !resolve(lib, "curl_multi_init", a.multi_init, l.error) ||
      !resolve(lib, "curl_multi_setopt", a.multi_setopt, l.error) ||
      !resolve(lib, "curl_multi_add_handle", a.multi_add_handle, l.error) ||
      !resolve(lib, "curl_multi_remove_handle", a.multi_remove_handle, l.error) ||
      !resolve(lib, "curl_multi_perform", a.multi_perform, l.error) ||
      !resolve(lib, "curl_multi_wait", a.multi_wait, l.error) ||
      !resolve(lib, "curl_multi_info_read", a.multi_info_read, l.error) ||
      !resolve(lib, "curl_multi_cleanup", a.multi_cleanup, l.error) ||
      !resolve(lib, "curl_multi_strerror", a.multi_strerror, l.error) ||
      !resolve(lib, "curl_slist_append", a.slist_append, l.error) ||
      !resolve(lib, "curl_slist_free_all", a.slist_free_all, l.error)) {
    return l;
  }
  // Runs before the table is handed out, so no handle can be made before the global set-up, and
  // after the symbols are resolved, since a failure is worded by easy_strerror.
  if (const CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    l.error = std::string("libcurl couldn't start: ") + a.easy_strerror(rc);
    return l;
  }
  l.ok = true;
  return l;
}

const Loaded& loaded() {
  // Threads arriving during the first load wait for it to end and then see the same result.
  static const Loaded l = load();  // initialised once, under the compiler's guard
  return l;
}

}  // namespace

// The pointer leads into the static object, so callers may keep it and must not free it.
const CurlAPI* loadCurl() {
  const Loaded& l = loaded();
  return l.ok ? &l.api : nullptr;
}

// Triggers the load itself if nothing has yet.
const std::string& loadCurlError() {
  return loaded().error;
}

}  // namespace tavin::http
