// Runs tests/fixtures/mysql_proto_server.py for one test program: a
// MySQL-protocol server on a free 127.0.0.1 port that records every command
// packet and answers as told.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace proto_test {

// One command packet the server received.
struct Command {
    unsigned conn = 0;  // the connection id the server gave the client
    int cmd = -1;       // command byte
    std::vector<uint8_t> data;  // bytes after the command byte
};

class ProtoServer {
public:
    // `answers` are "CMD=ACTIONS" rules (see the script); every other
    // command is answered with an OK packet.
    ProtoServer(std::vector<std::string> answers, std::string password)
        : answers_(std::move(answers)), password_(std::move(password)) {}

    ProtoServer(const ProtoServer&) = delete;
    ProtoServer& operator=(const ProtoServer&) = delete;

    ~ProtoServer() { Stop(); }

    // Starts the server and waits until it listens; false with a reason.
    bool Start(std::string* error) {
        std::string tmpl = std::string(TOVRIN_BINARY_DIR) + "/tests/mysql_client_ext/proto-XXXXXX";
        std::filesystem::create_directories(std::string(TOVRIN_BINARY_DIR) +
                                            "/tests/mysql_client_ext");
        if (mkdtemp(tmpl.data()) == nullptr) {
            *error = "mkdtemp failed for " + tmpl;
            return false;
        }
        dir_ = tmpl;
        const std::string port_file = dir_ + "/port";
        record_ = dir_ + "/commands.jsonl";

        std::vector<std::string> args = {"/usr/bin/python3",
                                         std::string(TOVRIN_SOURCE_DIR) +
                                             "/tests/fixtures/mysql_proto_server.py",
                                         "--port-file", port_file, "--record", record_,
                                         "--password", password_};
        for (const auto& a : answers_) {
            args.push_back("--answer");
            args.push_back(a);
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            *error = "cannot start " + args[1];
            return false;
        }

        // Python start-up is slow under load; wait generously.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(port_file);
            if (in >> port_ && port_ != 0) return true;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                *error = "the protocol server exited at start";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        *error = "the protocol server did not start listening";
        return false;
    }

    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            pid_ = -1;
        }
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
            dir_.clear();
        }
    }

    unsigned port() const { return port_; }
    const std::string& password() const { return password_; }

    // Every command received so far on connection `conn`, in order.  The
    // server writes a command down before it answers it.
    std::vector<Command> Commands(unsigned conn) const {
        std::vector<Command> out;
        std::ifstream in(record_);
        std::string line;
        while (std::getline(in, line)) {
            Command c;
            c.conn = static_cast<unsigned>(std::stoul(Field(line, "\"conn\": ")));
            c.cmd = std::stoi(Field(line, "\"cmd\": "));
            const std::string hex = Field(line, "\"data\": \"");
            for (size_t i = 0; i + 1 < hex.size(); i += 2) {
                c.data.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
            }
            if (c.conn == conn) out.push_back(std::move(c));
        }
        return out;
    }

private:
    // The value after `key` up to the next comma, quote or brace.
    static std::string Field(const std::string& line, const std::string& key) {
        const size_t start = line.find(key);
        if (start == std::string::npos) return "0";
        const size_t from = start + key.size();
        const size_t end = line.find_first_of(",\"}", from);
        return line.substr(from, end - from);
    }

    std::vector<std::string> answers_;
    std::string password_;
    std::string dir_;
    std::string record_;
    pid_t pid_ = -1;
    unsigned port_ = 0;
};

}  // namespace proto_test
