#include "cmd/ostrel/server/server.hpp"

namespace ostrel::server {

Config LoadConfig() { return Config{}; }
Server::Server(const ServerConfig& c) : config(c) {}
Server::~Server() = default;
Error Server::Start(servicemgr::ServiceManager&) { return Error(); }
Error Server::Stop(servicemgr::ServiceManager&) { return Close(); }
Error Server::Close() { return Error(); }
std::unique_ptr<Server> NewServer(Config& config) { return std::make_unique<Server>(config.Server); }

}  // namespace ostrel::server
