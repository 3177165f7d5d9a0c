#pragma once

// A scratch area for module scans: the scan's two fixed places (ek_modules/ beside a pretended
// executable, and the installation directory) pointed into a fresh temporary directory, the
// attributes of /system/modules/ as start-up creates them, helpers that fill directories with
// copies of the test-only module libraries, and a capture of the log.

#include "config_fixture.hpp"
#include "log_capture.hpp"
#include "modules_discovery.hpp"

#include "ek-sdk/config.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifndef EK_TEST_MODULES_DIR
#error "EK_TEST_MODULES_DIR must name the folder of the test-only module libraries"
#endif

namespace ek::test {

namespace fs = std::filesystem;

// The test-only libraries, by target name.
inline fs::path fixtureLibrary(std::string_view name) {
    return fs::path(EK_TEST_MODULES_DIR) / (std::string(name) + ".so");
}

// Sets an environment variable for its lifetime (the steering of the fixture libraries).
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, const std::string &value) : name_(std::move(name)) {
        if (const char *old = ::getenv(name_.c_str()); old != nullptr) {
            previous_ = old;
        }
        ::setenv(name_.c_str(), value.c_str(), 1);
    }

    ~ScopedEnvironment() {
        if (previous_) {
            ::setenv(name_.c_str(), previous_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// The file a loaded module record lives in, as the loader opened it.
inline std::string loadedFileOf(const void *address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    return info.dli_fname;
}

class ModuleScanFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string root = (fs::temp_directory_path() / "ek-discovery-XXXXXX").string();
        ASSERT_NE(::mkdtemp(root.data()), nullptr);
        root_ = fs::canonical(root);

        fs::create_directories(root_ / "bin");
        fs::create_directories(installDirectory());
        executable() = (root_ / "bin" / "ek-runtime").string();
        setModulesExecutableLocator(&locateExecutable);
        setModulesInstallDirectory(installDirectory().string());

        const Config::Node node = modules();
        node.create<Config::STRING>("modulesSearchPath", "", {0, 64 * 4096}, Config::NORMAL,
                                    "Additional directories to search loadable modules in, separated by '|'.");
        node.create<Config::BOOL>("updateModulesInformation", false, {}, Config::NO_EXPORT,
                                  "Update modules information.");
    }

    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
        // An empty scan, so that no later test loads a module of this one by name.
        ModulesUpdateInformation();
        setModulesExecutableLocator(nullptr);
        setModulesInstallDirectory("");
        Config::GLOBAL.getNode("/system/modules/").removeNode();
    }

    static Config::Node modules() { return Config::GLOBAL.getNode("/system/modules/"); }

    // A directory below the scratch root, created when missing.
    fs::path directory(const std::string &relative) const {
        const fs::path path = root_ / relative;
        fs::create_directories(path);
        return path;
    }

    fs::path executableModules() const { return root_ / "bin" / "ek_modules"; }

    fs::path installDirectory() const { return root_ / "install"; }

    // Copies a test-only library into the directory under the file name; returns the copy's path.
    static fs::path place(std::string_view library, const fs::path &into, const std::string &fileName) {
        fs::create_directories(into);
        const fs::path copy = into / fileName;
        fs::copy_file(fixtureLibrary(library), copy, fs::copy_options::overwrite_existing);
        return copy;
    }

    static void setSearchPath(const std::string &value) {
        ASSERT_TRUE(modules().put<Config::STRING>("modulesSearchPath", value));
    }

    static std::string searchPath() { return modules().get<Config::STRING>("modulesSearchPath"); }

    static std::vector<std::string> moduleNames() { return modules().getChildNames(); }

    static Config::Node moduleNode(const std::string &name) {
        return Config::GLOBAL.getNode("/system/modules/" + name + "/");
    }

    static std::string &executable() {
        static std::string path;
        return path;
    }

    static char *locateExecutable() { return ::strdup(executable().c_str()); }

    fs::path root_;
    ScopedConfigErrorLog errorLog_;
    LogCapture log_;
};

} // namespace ek::test
