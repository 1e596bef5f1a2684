// SOCKS5 client dialer (RFC 1928 CONNECT, RFC 1929 user/password). The
// destination name is sent to the proxy, which resolves it. Each Dial is
// independent; any number of tasks may dial through one dialer at once.
#pragma once

#include <memory>
#include <string>

#include "xnet/proxy/proxy.h"

namespace qv::proxy {

class socks5 : public Dialer {
 public:
  socks5(std::string user, std::string password, std::string network, std::string addr,
         std::shared_ptr<Dialer> forward)
      : user_(std::move(user)),
        password_(std::move(password)),
        network_(std::move(network)),
        addr_(std::move(addr)),
        forward_(std::move(forward)) {}

  // Returns the connection to the proxy with the tunnel to address open.
  qv::Result<Conn> DialContext(const Context* ctx, std::string_view network,
                               std::string_view address) override;

  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::string& network() const { return network_; }
  const std::string& addr() const { return addr_; }
  const std::shared_ptr<Dialer>& forward() const { return forward_; }

 private:
  std::string user_;
  std::string password_;
  std::string network_;
  std::string addr_;
  std::shared_ptr<Dialer> forward_;
};

}  // namespace qv::proxy
