/*
 * Copies the connection into a closer, then moves the original into the client returned beside it.
 */
#include "util/grpc/service_client.h"

namespace vuvedu::grpc {

std::pair<std::unique_ptr<io::Closer>, ServiceClient> NewClosableClient(Connection conn) {
  auto closer = io::NewCloser([conn]() -> errors::Status {
    conn.Close();
    return {};
  });
  return {std::move(closer), ServiceClient(std::move(conn))};
}

}  // namespace vuvedu::grpc
