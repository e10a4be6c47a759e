// The OCI error document of a failed answer: any body (JSON or not) reads as
// one line of text or as nothing, and the error answer built from it holds
// the status code.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "registry/errors.h"
#include "registry/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)vex::registry::ErrorListText(body);
  vex::registry::HttpResponse resp;
  resp.status = size > 0 ? 400 + data[0] % 200 : 500;
  resp.method = "GET";
  resp.url = "https://registry.example/v2/ns/skill/manifests/1.0.0";
  resp.body = std::string(body);
  vex::base::Status st = vex::registry::ErrorAnswer(resp);
  FUZZ_CHECK(!st.ok());
  FUZZ_CHECK(st.message().find(std::to_string(resp.status)) != std::string::npos);
  return 0;
}
