// The partner's logic over a fake machine: when the model is fetched, how the service
// is started and waited for, when it is reused or replaced, and every way a start fails.

#include "partner/partner.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "download/download.hpp"
#include "partner_fixture.hpp"

namespace quelvio {
namespace {

namespace fs = std::filesystem;
using testing::FakeMachine;
using State = HealthAnswer::State;

using testing::read_text;

// Built once; put_model writes these bytes and the fixture serves tiny_gguf() at /model.gguf, so
// files on disk are compared with them.
const std::string kModelBytes = testing::tiny_gguf();

class PartnerTest : public testing::PartnerFixture {
protected:
    PartnerTest() {
        // A 404 with a body, so the failure comes from the status and not from an empty answer.
        m_server.route("/missing.gguf", [](testing::Connection& c) {
            c.send(testing::response("404 Not Found", "Content-Length: 9\r\n", "not found"));
        });
        // A 200 answer whose body is a web page, for the not-a-GGUF-file refusal.
        m_server.route("/page.html", testing::serve("<html>sign in to the hotel wifi</html>"));
    }

    // Writes the model before the partner is made, so prepare finds it and downloads nothing.
    void put_model() {
        fs::create_directories(m_data);
        std::ofstream(model_file(), std::ios::binary) << kModelBytes;
    }
    // Only the names, for tests that check which events were sent and in what order.
    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const auto& event : m_app.events()) names.push_back(event.name);
        return names;
    }
};

TEST_F(PartnerTest, FirstPreparationFetchesTheModelThenStartsTheServiceAndWaitsUntilItHasLoadedIt) {
    // Probes 0 and 1 answer loading and probe 2 answers ready, so preparing has to poll three
    // times before it returns.
    m_machine.health = [](int probe) {
        return probe < 2 ? HealthAnswer{State::loading, ""} : HealthAnswer{State::ready, ""};
    };
    Partner partner(m_machine.machine(), settings());

    auto prepared = partner.prepare(m_app);
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    // The first child prints port 40000, and the first secret made is secret-1.
    EXPECT_EQ(prepared.get(), (PartnerEndpoint{"http://127.0.0.1:40000", "secret-1"}));
    EXPECT_EQ(to_json(prepared.get()), R"({"baseUrl":"http://127.0.0.1:40000","token":"secret-1"})");
    // Exactly three probes: polling stops at the first ready answer.
    EXPECT_EQ(m_machine.probes(), 3);

    EXPECT_EQ(read_text(model_file()), kModelBytes);
    auto events = m_app.events();
    ASSERT_EQ(events.size(), 2u);
    // The tiny model arrives in one progress event, whose received count equals its total.
    EXPECT_EQ(events[0].name, model_progress_event);
    EXPECT_EQ(nlohmann::json::parse(events[0].payload), (nlohmann::json{{"label", "conversation model"},
                                                                        {"received", kModelBytes.size()},
                                                                        {"total", kModelBytes.size()}}));
    EXPECT_EQ(events[1], (testing::RecordedEvent{std::string(model_download_finished_event), "null"}));

    auto specs = m_machine.specs();
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_EQ(specs[0].program, m_program);
    // Port 0 leaves the choice of port to the system, which is why the child's first printed line
    // is read for its address.
    EXPECT_EQ(specs[0].args,
              (std::vector<std::string>{"--backend", "llama", "--model", model_file().string(), "--host",
                                        "127.0.0.1", "--port", "0", "--auth", "none", "--exit-with-parent",
                                        "--state-dir", (m_data / "partner-state").string()}));
    // The secret is passed only through the environment, never among the arguments.
    EXPECT_EQ(specs[0].environment,
              (std::vector<std::pair<std::string, std::string>>{{"QUELVIO_SERVICE_TOKEN", "secret-1"}}));
    EXPECT_EQ(specs[0].drop_environment_prefix, "QUELVIO_");
    EXPECT_EQ(specs[0].error_log, log_file());
    // Only the owner may enter the log folder.
    EXPECT_EQ(fs::status(log_file().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_NE(read_text(log_file()).find("starting the practice service"), std::string::npos);
    // The start is logged, but the token must not appear in the log.
    EXPECT_EQ(read_text(log_file()).find("secret-1"), std::string::npos);
    // 1000 is the first fake child's id.
    EXPECT_EQ(partner.service_id(), 1000);
}

TEST_F(PartnerTest, ARunningServiceIsReusedAndOneThatDiedIsReplacedWithAFreshSecret) {
    Partner partner(m_machine.machine(), settings());
    auto first = partner.prepare(m_app);
    ASSERT_TRUE(first.ok()) << first.error();
    // Counted after the download, so only the events of the later turns are compared below.
    const auto events_after_download = m_app.events().size();

    auto again = partner.prepare(m_app);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.get(), first.get());
    // A running child that answers is reused, not started again.
    EXPECT_EQ(m_machine.specs().size(), 1u);

    // Ends the child as a crash would, without any stop from the partner.
    m_machine.children()[0]->end("signal 9");
    auto replaced = partner.prepare(m_app);
    ASSERT_TRUE(replaced.ok()) << replaced.error();
    // The second child prints port 40001, and a new secret is made for it.
    EXPECT_EQ(replaced.get(), (PartnerEndpoint{"http://127.0.0.1:40001", "secret-2"}));
    EXPECT_EQ(m_machine.specs().size(), 2u);
    EXPECT_EQ(m_server.requests("/model.gguf"), 1) << "the model on disk is not fetched again";
    // The page is told why this turn waits: nothing else.
    ASSERT_EQ(m_app.events().size(), events_after_download + 1);
    EXPECT_EQ(m_app.events().back(), (testing::RecordedEvent{std::string(partner_restarting_event), "null"}));
    EXPECT_NE(read_text(log_file()).find("the practice service had ended (signal 9); it is started again"),
              std::string::npos);
}

TEST_F(PartnerTest, AServiceThatStopsAnsweringIsEndedAndStartedAgainForTheTurn) {
    put_model();
    Partner partner(m_machine.machine(), settings());
    auto first = partner.prepare(m_app);
    ASSERT_TRUE(first.ok()) << first.error();
    // Probes are counted from 0, so the count so far is the index of the next probe, the first one
    // of the coming turn.
    const int hung_probe = m_machine.probes();
    m_machine.health = [hung_probe](int probe) {
        // Only that one probe fails; the replacement's probes and all later ones answer ready.
        return probe == hung_probe ? HealthAnswer{State::unreachable, "Timeout was reached"}
                                   : HealthAnswer{State::ready, ""};
    };

    auto replaced = partner.prepare(m_app);
    ASSERT_TRUE(replaced.ok()) << replaced.error();
    EXPECT_EQ(replaced.get(), (PartnerEndpoint{"http://127.0.0.1:40001", "secret-2"}));
    EXPECT_FALSE(m_machine.children()[0]->is_running());
    // A single stop: the partner ended the unresponsive child itself before starting another.
    EXPECT_EQ(m_machine.children()[0]->stop_count(), 1);
    EXPECT_EQ(event_names(), (std::vector<std::string>{std::string(partner_restarting_event)}));
    EXPECT_NE(read_text(log_file())
                  .find("did not answer its health check within 2 s (Timeout was reached); it is "
                        "started again"),
              std::string::npos);
    // It answers now: the next turn takes it as it is.
    EXPECT_EQ(partner.prepare(m_app).get(), replaced.get());
    // Still two starts: the replacement answers, so it is reused.
    EXPECT_EQ(m_machine.specs().size(), 2u);
}

TEST_F(PartnerTest, AServiceThatKeepsFailingIsNotStartedAgainAndTheTurnGetsItsLastWords) {
    put_model();
    PartnerSettings limited = settings();
    // Two restarts are allowed within 1.5 s: the first start and two restarts pass, and the third
    // end is refused.
    limited.most_restarts = 2;
    limited.restart_window = 1500ms;
    Partner partner(m_machine.machine(), limited);
    ASSERT_TRUE(partner.prepare(m_app).ok());
    for (int restart = 0; restart < 2; ++restart) {
        m_machine.children().back()->end("signal 11");
        ASSERT_TRUE(partner.prepare(m_app).ok()) << "restart " << restart;
    }
    m_machine.children().back()->end("signal 11");
    std::ofstream(log_file(), std::ios::app) << "free(): invalid pointer\n";

    // The line appended above is now the last line of the log, which the refusal quotes.
    auto refused = partner.prepare(m_app);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "it stopped working 2 times within 1.5 s, so it is not started again for now (the last "
              "line of its log: \"free(): invalid pointer\"); see " +
                  log_file().string());
    // Three starts: the refused turn started nothing.
    EXPECT_EQ(m_machine.specs().size(), 3u);
    EXPECT_NE(read_text(log_file()).find("had ended (signal 11), and it is not started again for now"),
              std::string::npos);

    // Once the window has passed, a turn may start it again.
    std::this_thread::sleep_for(1600ms);
    // After sleeping 1600 ms, past the 1500 ms window, the earlier restarts no longer count
    // against a new start.
    m_machine.children().back()->end("signal 11");
    EXPECT_TRUE(partner.prepare(m_app).ok());
    EXPECT_EQ(m_machine.specs().size(), 4u);
}

TEST_F(PartnerTest, WhileIdleAServiceThatStopsAnsweringIsEndedAndTheNextTurnStartsItAgain) {
    put_model();
    PartnerSettings watched = settings();
    watched.idle_check = 20ms;
    // Atomic because the idle checks call health while the test thread changes it.
    std::atomic<bool> answering{true};
    m_machine.health = [&answering](int) {
        return answering ? HealthAnswer{State::ready, ""}
                         : HealthAnswer{State::unreachable, "Timeout was reached"};
    };
    Partner partner(m_machine.machine(), watched);
    ASSERT_TRUE(partner.prepare(m_app).ok());
    // Five idle periods of 20 ms pass with ready answers.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(m_machine.children()[0]->is_running()) << "a service that answers is left alone";

    answering = false;
    // Waits up to 200 × 10 ms, 2 s in all, for the idle check to end the child.
    for (int waited = 0; waited < 200 && m_machine.children()[0]->is_running(); ++waited)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(m_machine.children()[0]->is_running());
    EXPECT_NE(read_text(log_file()).find("did not answer two health checks while idle"), std::string::npos);

    answering = true;
    auto next = partner.prepare(m_app);
    ASSERT_TRUE(next.ok()) << next.error();
    // Started afresh as the second child, hence port 40001.
    EXPECT_EQ(next.get().base_url, "http://127.0.0.1:40001");
    // Only the restarting event is sent: the model was already on disk.
    EXPECT_EQ(event_names(), (std::vector<std::string>{std::string(partner_restarting_event)}));
}

TEST_F(PartnerTest, EveryFailedStartSaysWhyStopsTheChildAndLeavesTheNextPreparationFree) {
    struct Case {
        const char* name;
        std::function<void(FakeMachine&, PartnerSettings&)> arrange;
        std::string expected;  // a piece of the error text
        bool started;          // whether a child was started (and must have been stopped)
    };
    const std::vector<Case> cases = {
        {"silent child",
         [](FakeMachine& m, PartnerSettings& s) {
             m.lines_for = [](int) { return std::vector<std::string>{}; };
             // 100 ms appears as 0.1 s in the error.
             s.listen_limit = 100ms;
         },
         "did not start listening within 0.1 s", true},
        {"wrong first line",
         [](FakeMachine& m, PartnerSettings&) {
             m.lines_for = [](int) {
                 return std::vector<std::string>{"error: unknown option --exit-with-parent"};
             };
         },
         "did not say where it listens: error: unknown option --exit-with-parent", true},
        {"listening elsewhere than on loopback",
         [](FakeMachine& m, PartnerSettings&) {
             m.lines_for = [](int) { return std::vector<std::string>{"listening http://0.0.0.0:8080"}; };
         },
         "did not say where it listens", true},
        {"model that does not load",
         [](FakeMachine& m, PartnerSettings&) {
             m.health = [](int) {
                 return HealthAnswer{State::failed, "unknown model architecture: 'qwen9'"};
             };
         },
         "could not load the model: unknown model architecture: 'qwen9'", true},
        {"never ready",
         [](FakeMachine& m, PartnerSettings& s) {
             m.health = [](int) { return HealthAnswer{State::loading, ""}; };
             // Loading never finishes, so the 100 ms limit ends the wait.
             s.ready_limit = 100ms;
         },
         "the model was not loaded within", true},
        {"ends while loading",
         [](FakeMachine& m, PartnerSettings&) {
             // Captures the case's own FakeMachine by reference; health runs outside its lock, so
             // children() may be called here. Probe 1 ends the child, and the partner finds it
             // ended at a later check.
             m.health = [&m](int probe) {
                 if (probe == 1) m.children().back()->end("exit status 134");
                 return HealthAnswer{State::loading, ""};
             };
         },
         "ended while loading the model (exit status 134)", true},
        {"cannot be started", [](FakeMachine& m, PartnerSettings&) { m.start_error = "Permission denied"; },
         "could not be started: Permission denied", false},
        {"program missing",
         [this](FakeMachine&, PartnerSettings& s) {
             s.service_program = m_root / "nowhere" / "quelvio-service";
         },
         "program is missing: " + (m_root / "nowhere" / "quelvio-service").string(), false},
    };
    put_model();
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A fresh FakeMachine for each case keeps its children and start count apart; m_app and
        // the model file are shared by all cases.
        FakeMachine machine;
        PartnerSettings chosen = settings();
        test.arrange(machine, chosen);
        Partner partner(machine.machine(), chosen);

        auto failed = partner.prepare(m_app);
        EXPECT_FALSE(failed.ok());
        // Each expectation is a piece of the error, found anywhere in it.
        EXPECT_NE(failed.error().find(test.expected), std::string::npos) << failed.error();
        if (test.started) {
            // An error after a start points the learner to the log.
            EXPECT_NE(failed.error().find("see " + log_file().string()), std::string::npos) << failed.error();
            ASSERT_EQ(machine.children().size(), 1u);
            EXPECT_FALSE(machine.children()[0]->is_running());
        } else {
            EXPECT_TRUE(machine.children().empty());
        }
        // service_id is 0 while no service is running.
        EXPECT_EQ(partner.service_id(), 0);

        // Nothing of the failure stays behind: a working service starts next time.
        machine.lines_for = FakeMachine().lines_for;
        // The defaults are copied from temporary FakeMachines, undoing whatever arrange changed in
        // the scripts.
        machine.health = FakeMachine().health;
        machine.start_error.clear();
        // Built with fresh settings, so the missing program and short limits of the case do not
        // carry over; the failed partner still exists beside this one.
        Partner next(machine.machine(), settings());
        EXPECT_TRUE(next.prepare(m_app).ok());
    }
    // No case downloaded anything, so no events were sent.
    EXPECT_TRUE(m_app.events().empty()) << "the model was on disk throughout";
}

TEST_F(PartnerTest, AModelThatCannotBeFetchedStartsNothing) {
    // One route refuses with 404, and the other serves a page that is not a model.
    for (const char* path : {"/missing.gguf", "/page.html"}) {
        SCOPED_TRACE(path);
        Partner partner(m_machine.machine(), settings(path));
        auto failed = partner.prepare(m_app);
        EXPECT_FALSE(failed.ok());
        EXPECT_FALSE(failed.error().empty());
        EXPECT_TRUE(m_machine.specs().empty());
        // Nothing from a failed download is left at the model's path.
        EXPECT_FALSE(fs::exists(model_file()));
        // The log the learner is sent to exists from the first start and says why.
        EXPECT_NE(read_text(log_file())
                      .find("the conversation model could not be fetched from " + m_server.url(path) + ": " +
                            failed.error()),
                  std::string::npos);
    }
    // Neither failure announces a finished download.
    for (const auto& name : event_names()) EXPECT_NE(name, model_download_finished_event);
    // The refusal of the page names its reason.
    EXPECT_NE(
        Partner(m_machine.machine(), settings("/page.html")).prepare(m_app).error().find("not a GGUF file"),
        std::string::npos);
}

TEST_F(PartnerTest, AFileThatIsNotAModelIsReplacedByTheDownload) {
    fs::create_directories(m_data);
    // An error page saved at the model's path fails the check and is downloaded over.
    std::ofstream(model_file()) << "<html>an error page</html>";
    Partner partner(m_machine.machine(), settings());
    ASSERT_TRUE(partner.prepare(m_app).ok());
    EXPECT_EQ(read_text(model_file()), kModelBytes);
    EXPECT_EQ(event_names().back(), model_download_finished_event);
}

TEST_F(PartnerTest, EnsuringTheModelOnlyDownloadsItStartsNothingAndAnnouncesNoEnd) {
    Partner partner(m_machine.machine(), settings());
    // nullopt means success; a text is the failure.
    ASSERT_EQ(partner.ensure_model(m_app), std::nullopt);
    EXPECT_EQ(read_text(model_file()), kModelBytes);
    EXPECT_EQ(m_server.requests("/model.gguf"), 1);
    EXPECT_TRUE(m_machine.specs().empty());
    EXPECT_EQ(partner.service_id(), 0);
    ASSERT_FALSE(m_app.events().empty());
    for (const auto& event : m_app.events()) {
        EXPECT_EQ(event.name, model_progress_event);
        // Every event is a progress event for the conversation model; no finished event is sent by
        // ensure_model.
        EXPECT_NE(event.payload.find("\"conversation model\""), std::string::npos) << event.payload;
    }

    // Present: nothing fetched again.
    ASSERT_EQ(partner.ensure_model(m_app), std::nullopt);
    EXPECT_EQ(m_server.requests("/model.gguf"), 1);

    // Not a model, or another transfer running: the download's own text, nothing kept.
    std::ofstream(model_file()) << "<html>an error page</html>";
    {
        // Holding the shared download lock makes ensure_model fail at once with the download's own
        // text; the lock is released at the end of this block.
        auto running = download_lock().try_lock();
        ASSERT_TRUE(running.has_value());
        EXPECT_EQ(partner.ensure_model(m_app), "download already in progress");
    }
    // The page written above is still at the model's path; this refused download leaves nothing
    // there.
    auto refused = Partner(m_machine.machine(), settings("/page.html")).ensure_model(m_app);
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->find("not a GGUF file"), std::string::npos) << *refused;
    EXPECT_FALSE(fs::exists(model_file()));
    EXPECT_TRUE(m_machine.specs().empty());
}

TEST_F(PartnerTest, StoppingDuringAPreparationEndsItAtOnce) {
    put_model();
    // Never ready, so prepare keeps polling until it is stopped.
    m_machine.health = [](int) { return HealthAnswer{State::loading, ""}; };
    PartnerSettings slow = settings();
    // With 60 s, only stop() can end the wait within the 2 s allowed below.
    slow.ready_limit = 60s;
    Partner partner(m_machine.machine(), slow);

    auto preparing = std::async(std::launch::async, [&] { return partner.prepare(m_app); });
    while (m_machine.probes() < 3) std::this_thread::sleep_for(1ms);
    // It is stopped only after three probes, which show that prepare has started the child and is
    // polling.
    partner.stop();
    // A timeout here would mean stop() did not interrupt the preparation.
    ASSERT_EQ(preparing.wait_for(2s), std::future_status::ready);
    auto stopped = preparing.get();
    EXPECT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), "the conversation partner was stopped");
    EXPECT_FALSE(m_machine.children()[0]->is_running());
    // The child was stopped exactly once.
    EXPECT_EQ(m_machine.children()[0]->stop_count(), 1);

    // stop() is not the end: the next turn starts it again, as a first start.
    m_machine.health = FakeMachine().health;
    // Health now answers ready by default, so this turn succeeds.
    EXPECT_TRUE(partner.prepare(m_app).ok());
    EXPECT_TRUE(event_names().empty()) << "a service stopped on purpose is not announced as restarting";
}

TEST_F(PartnerTest, DeletingTheModelDuringItsDownloadStartsNoService) {
    m_server.route("/held.gguf", [](testing::Connection& c) {
        // Declares the full length but sends only 4 bytes, so the download is underway and then
        // held.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kModelBytes.size()) + "\r\n\r\n" +
               kModelBytes.substr(0, 4));
        c.hold();
        // Runs after release(), completing the body the headers promised.
        c.send(kModelBytes.substr(4));
    });
    Partner partner(m_machine.machine(), settings("/held.gguf"));
    auto preparing = std::async(std::launch::async, [&] { return partner.prepare(m_app); });
    // Waits until the request has reached the server, so the deletion happens during the download.
    ASSERT_TRUE(m_server.wait_for_requests("/held.gguf", 1));
    EXPECT_EQ(partner.delete_model(m_app), std::nullopt);
    m_server.release();
    auto stopped = preparing.get();
    // The preparation fails even though the body completes after the deletion.
    EXPECT_FALSE(stopped.ok());
    EXPECT_TRUE(m_machine.specs().empty()) << "no service for a model that was deleted";
}

TEST_F(PartnerTest, ShuttingDownEndsTheServiceAndRefusesLaterPreparations) {
    put_model();
    Partner partner(m_machine.machine(), settings());
    ASSERT_TRUE(partner.prepare(m_app).ok());
    // Unlike stop(), shut_down also refuses every later preparation.
    partner.shut_down();
    EXPECT_FALSE(m_machine.children()[0]->is_running());
    EXPECT_EQ(partner.prepare(m_app).error(), "the application is closing");
    // No start was attempted after shut_down.
    EXPECT_EQ(m_machine.specs().size(), 1u);
}

TEST_F(PartnerTest, DroppingThePartnerEndsTheService) {
    put_model();
    {
        Partner partner(m_machine.machine(), settings());
        ASSERT_TRUE(partner.prepare(m_app).ok());
    }
    EXPECT_FALSE(m_machine.children()[0]->is_running());
}

TEST_F(PartnerTest, PreparationsAtTheSameTimeShareOneService) {
    m_machine.health = [](int probe) {
        // Five loading answers give the two calls time to overlap while the single service loads.
        return probe < 5 ? HealthAnswer{State::loading, ""} : HealthAnswer{State::ready, ""};
    };
    Partner partner(m_machine.machine(), settings());
    auto first = std::async(std::launch::async, [&] { return partner.prepare(m_app); });
    auto second = std::async(std::launch::async, [&] { return partner.prepare(m_app); });
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    // Both calls get the same endpoint: the second used the first one's service instead of
    // starting its own.
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(m_machine.specs().size(), 1u);
    EXPECT_EQ(m_server.requests("/model.gguf"), 1);
}

TEST_F(PartnerTest, DeletingTheModelStopsTheServiceFirstAndItsSizeIsReported) {
    Partner partner(m_machine.machine(), settings());
    // The size is 0 before any download.
    EXPECT_EQ(partner_model_size(m_app), 0u);
    ASSERT_TRUE(partner.prepare(m_app).ok());
    EXPECT_EQ(partner_model_size(m_app), kModelBytes.size());
    // A partial download and a saved state file are created so the test can show that they are
    // removed together with the model.
    std::ofstream(partial_path(model_file())) << "GGUF half";
    fs::create_directories(m_data / "partner-state");
    std::ofstream(m_data / "partner-state" / "seq-0123456789abcdef.state") << "saved by that model";

    EXPECT_EQ(partner.delete_model(m_app), std::nullopt);
    EXPECT_FALSE(m_machine.children()[0]->is_running());
    EXPECT_FALSE(fs::exists(model_file()));
    EXPECT_FALSE(fs::exists(partial_path(model_file())));
    EXPECT_FALSE(fs::exists(m_data / "partner-state"));
    EXPECT_EQ(partner_model_size(m_app), 0u);
    // A second deletion finds nothing and still returns nullopt.
    EXPECT_EQ(partner.delete_model(m_app), std::nullopt) << "nothing to delete is no failure";

    ASSERT_TRUE(partner.prepare(m_app).ok());
    // The next preparation downloads the model again.
    EXPECT_EQ(m_server.requests("/model.gguf"), 2);
}

TEST_F(PartnerTest, TheCommandAnswersWithTheEndpointOrTheErrorText) {
    put_model();
    Partner partner(m_machine.machine(), settings());
    auto commands = partner_commands(partner);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].name, "prepare_partner");
    // The command runs on the worker pool, because preparing may block through a download and the
    // model's loading.
    EXPECT_EQ(commands[0].run_on, RunOn::worker_pool);
    EXPECT_TRUE(commands[0].args.empty());

    // The reply body is the endpoint's JSON, in the same form to_json gives.
    auto reply = commands[0].run(Args{}, m_app);
    EXPECT_FALSE(reply.is_error);
    EXPECT_EQ(reply.body, R"({"baseUrl":"http://127.0.0.1:40000","token":"secret-1"})");

    partner.shut_down();
    reply = commands[0].run(Args{}, m_app);
    EXPECT_TRUE(reply.is_error);
    // After shut_down the reply is an error whose body is the error text.
    EXPECT_EQ(reply.body, "the application is closing");
}

}  // namespace
}  // namespace quelvio
