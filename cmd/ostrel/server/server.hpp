#pragma once
// The service body: configuration records and the Server lifecycle.

#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "servicemgr/service.hpp"

namespace ostrel::server {

struct SSL {
  std::string Cert;  // cert
  std::string Key;   // key
};

struct ServerConfig {
  std::string HttpAddr;              // httpAddr
  struct SSL SSL;                    // ssl
  std::vector<std::string> Domains;  // domains
  std::string LogMode;               // logMode
};

struct Config {
  ServerConfig Server;  // server
};

Config LoadConfig();

class Server : public servicemgr::ServiceHandler {
 public:
  explicit Server(const ServerConfig& config);
  ~Server() override;
  Error Start(servicemgr::ServiceManager& manager) override;
  Error Stop(servicemgr::ServiceManager& manager) override;
  Error Close();

 private:
  const ServerConfig& config;
};

// The Config must outlive the Server.
std::unique_ptr<Server> NewServer(Config& config);

}  // namespace ostrel::server
