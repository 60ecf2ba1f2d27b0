/*
 * Fail reads Error, so the caller must set Error before calling it.
 */
#include "server/request.h"

namespace server {

void Request::Fail(int code) {
  ResponseWriter.Set("Content-Type", "text/html");
  ResponseWriter.status = code;
  ResponseWriter.body = Error.Text();
}

}  // namespace server
