/*
 * Checks Router dispatch against a table of method and path pairs. Each handler writes its name,
 * and its first capture group when there is one, into a shared string, so each case shows which
 * route answered and what it captured, or that none did.
 */
#include "auth/router.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quelvio::service::auth {
namespace {

TEST(Router, TheFirstRouteOfTheMethodWhosePatternMatchesTheWholePathAnswers) {
    Router routes;
    std::string answered;
    auto answer_as = [&](std::string name) {
        // The inner lambda captures `answered` by reference but `name` by copy, because the outer
        // call's parameter is gone once that call returns.
        return [&answered, name](const HttpRequest&, const std::smatch& groups, HttpResponse&) {
            answered = name + (groups.size() > 1 ? ":" + groups[1].str() : "");
        };
    };
    routes.get(R"(/auth/([a-z]+)/start)", answer_as("start"));
    routes.post("/auth/exchange", answer_as("exchange"));
    routes.get(R"(/auth/(.*))", answer_as("any"));

    struct Case {
        const char* method;
        const char* path;
        const char* answered;  // "" when no route answers
    };
    // The table expects HEAD to be served by GET routes and the first matching GET route to win
    // over the later catch-all. It also expects a pattern to match the whole path, so
    // "/auth/exchange/" and "/auth/google/start/more" miss the routes that end earlier.
    const Case cases[] = {
        {"GET", "/auth/google/start", "start:google"},
        {"HEAD", "/auth/google/start", "start:google"},
        {"POST", "/auth/google/start", ""},
        {"GET", "/auth/Google/start", "any:Google/start"},
        {"GET", "/auth/google/start/more", "any:google/start/more"},
        {"POST", "/auth/exchange", "exchange"},
        {"GET", "/auth/exchange", "any:exchange"},
        {"PUT", "/auth/exchange", ""},
        {"POST", "/auth/exchange/", ""},
        {"GET", "/chat", ""},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so a case that no route answers is checked against the empty
        // string, not against the previous case's answer.
        answered.clear();
        HttpRequest request{c.method, c.path, {}, {}, "", "127.0.0.1"};
        HttpResponse response;
        EXPECT_EQ(routes.route(request, response), *c.answered != '\0') << c.method << ' ' << c.path;
        EXPECT_EQ(answered, c.answered) << c.method << ' ' << c.path;
    }
}

}  // namespace
}  // namespace quelvio::service::auth
