#include "options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using zel::host::parseCommandLine;

std::vector<std::string> argv(std::initializer_list<const char*> rest) {
    std::vector<std::string> a{"zelhost"};
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
}

TEST(commandLine, defaultsRunThePropplacerPackage) {
    auto p = parseCommandLine(argv({}));
    ASSERT_TRUE(p.run);
    EXPECT_EQ(p.options.packages, std::vector<std::string>{"propplacer"});
    EXPECT_TRUE(p.options.packagePaths.empty());
    EXPECT_TRUE(p.options.models.empty());
    EXPECT_TRUE(p.options.script.empty());
    EXPECT_TRUE(p.options.dump.empty());
    EXPECT_FALSE(p.options.headless);
    EXPECT_TRUE(p.options.snapshot.empty());
    EXPECT_EQ(p.options.width, 1280);
    EXPECT_EQ(p.options.height, 720);
}

TEST(commandLine, snapshotAndSize) {
    auto p = parseCommandLine(argv({"--snapshot", "tour.png", "--size", "640x360"}));
    ASSERT_TRUE(p.run) << p.err;
    EXPECT_EQ(p.options.snapshot, "tour.png");
    EXPECT_EQ(p.options.width, 640);
    EXPECT_EQ(p.options.height, 360);
    p = parseCommandLine(argv({"--size=1X16384"}));
    ASSERT_TRUE(p.run) << p.err;
    EXPECT_EQ(p.options.width, 1);
    EXPECT_EQ(p.options.height, 16384);

    for (const char* bad :
         {"", "640", "640x", "x360", "0x360", "640x0", "-640x360", "640x-1", "16385x10",
          "99999999999x1", "640 x360", "640x360x2", "6.5x3", "0x10x20"}) {
        SCOPED_TRACE(bad);
        int w = 7, h = 9;
        EXPECT_FALSE(zel::host::parseViewSize(bad, w, h));
        EXPECT_EQ(w, 7);
        EXPECT_EQ(h, 9);
        auto q = parseCommandLine(argv({"--size", bad}));
        EXPECT_FALSE(q.run);
        EXPECT_EQ(q.exitCode, 2);
        EXPECT_NE(q.err.find("--size"), std::string::npos) << q.err;
    }
}

TEST(commandLine, takesEveryOption) {
    std::string folder = std::filesystem::temp_directory_path().string();
    auto a =
        argv({"--package", "one", "--package-path", "/p1", "--package", "two", "--package-path=/p2",
              "--models", "", "--script", "-", "--dump", "d.json", "--headless"});
    a[9] = folder;
    auto p = parseCommandLine(a);
    ASSERT_TRUE(p.run) << p.err;
    EXPECT_EQ(p.options.packages, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(p.options.packagePaths, (std::vector<std::string>{"/p1", "/p2"}));
    EXPECT_EQ(p.options.models, folder);
    EXPECT_EQ(p.options.script, "-");
    EXPECT_EQ(p.options.dump, "d.json");
    EXPECT_TRUE(p.options.headless);
}

struct exitCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* outHas; // in stdout, or null for an empty stdout
    const char* errHas; // in stderr, or null for an empty stderr
};

TEST(commandLine, helpVersionAndErrorsExitAtOnce) {
    const std::vector<exitCase> cases = {
        {"help", argv({"--help"}), 0, "--package-path", nullptr},
        {"short help", argv({"-h"}), 0, "mouse down B X Y", nullptr},
        {"help wins over packages", argv({"--package", "x", "--help"}), 0, "Usage", nullptr},
        {"version", argv({"--version"}), 0, "zelhost ", nullptr},
        {"unknown option", argv({"--frobnicate"}), 2, nullptr, "--frobnicate"},
        {"stray argument", argv({"script.zel"}), 2, nullptr, "script.zel"},
        {"missing value", argv({"--script"}), 2, nullptr, "--script"},
        {"two scripts", argv({"--script", "a", "--script", "b"}), 2, nullptr, "--script"},
        {"models folder missing", argv({"--models", "/no/such/folder"}), 2, nullptr,
         "/no/such/folder"},
        {"package takes one value", argv({"--package", "a", "b"}), 2, nullptr, "b"},
    };
    for (const exitCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = parseCommandLine(c.args);
        EXPECT_FALSE(p.run);
        EXPECT_EQ(p.exitCode, c.exitCode);
        if (c.outHas)
            EXPECT_NE(p.out.find(c.outHas), std::string::npos) << p.out;
        else
            EXPECT_EQ(p.out, "");
        if (c.errHas) {
            EXPECT_NE(p.err.find(c.errHas), std::string::npos) << p.err;
            // One line, ending in a line end.
            EXPECT_EQ(p.err.find('\n'), p.err.size() - 1) << p.err;
            EXPECT_EQ(p.err.rfind("zelhost: ", 0), 0u) << p.err;
        } else {
            EXPECT_EQ(p.err, "");
        }
    }
}

TEST(commandLine, helpDescribesWhatEntryAndResizeDoWithoutAWindow) {
    auto p = parseCommandLine(argv({"--help"}));
    EXPECT_NE(p.out.find("do nothing when no window has an entry"), std::string::npos);
    EXPECT_NE(p.out.find("FILE:LINE: REASON"), std::string::npos);
}

} // namespace

TEST(commandLine, brokerCredentialsInTheUrlAreRefusedAndNeverShown) {
    for (const char* url : {"nats://bob:s3cret@127.0.0.1:4222", "nats://127.0.0.1:1,bob:s3cret@h:2",
                            "http://bob:s3cret@h"}) {
        SCOPED_TRACE(url);
        auto p = parseCommandLine(argv({"--share", url}));
        EXPECT_FALSE(p.run);
        EXPECT_EQ(p.exitCode, 2);
        EXPECT_NE(p.err.find("ZEL_SHARE_PASSWORD"), std::string::npos) << p.err;
        EXPECT_EQ(p.err.find("s3cret"), std::string::npos) << p.err;
    }
}
