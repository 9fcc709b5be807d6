// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { cloneElement } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { StateCell } from "../core/observable";
import type { PartnerReport } from "../core/partnerReport";
import { PracticeClient } from "../core/practiceClient";
import { SavedDialog } from "./SavedDialog";
import { createWindow, evaluationOf, storedConversation } from "./testing/harness";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("welcome screen", () => {
  it.each([
    {
      name: "Skip sets the flag and shows the empty thread",
      act: async () => fireEvent.click(screen.getByRole("button", { name: "Skip" })),
      first: undefined,
    },
    {
      name: "a starter sets the flag and sends its text",
      act: async () => fireEvent.click(within(document.getElementById("welcome")!).getByRole("button", { name: "Travel" })),
      first: "Let's talk about travel. Ask me something.",
    },
    {
      name: "Start practicing sends the first starter",
      act: async () => fireEvent.click(screen.getByRole("button", { name: "Start practicing" })),
      first: "Hi! Could you suggest a topic and ask me a question to get us started?",
    },
    {
      name: "opening a stored conversation hides it for good",
      act: async (win: ReturnType<typeof createWindow>) => win.engine.openConversation("c1"),
      first: "I goes to the shop number 0",
    },
  ])("$name", async ({ act: step, first }) => {
    const win = createWindow({ welcomeSeen: false, stored: [storedConversation(1, 1)] });
    render(win.element);
    expect(screen.getByText("Welcome to Quelvio")).toBeTruthy();
    await act(async () => step(win));
    expect(screen.queryByText("Welcome to Quelvio")).toBeNull();
    expect(win.kv.get("quelvio.welcome.seen")).toBe("1");
    expect(win.engine.getState().messages[0]?.content).toBe(first);
  });

  it("does not come back when the thread empties again", async () => {
    const win = createWindow({ welcomeSeen: false, stored: [storedConversation(1, 1)] });
    render(win.element);
    await act(async () => win.engine.openConversation("c1"));
    await act(async () => win.engine.newConversation());
    expect(screen.queryByText("Welcome to Quelvio")).toBeNull();
    expect(screen.getByText("Start a conversation — pick a topic or type your own message.")).toBeTruthy();
  });
});

describe("offline banner", () => {
  it("follows the service status; Retry checks again and Settings opens its dialog", () => {
    const win = createWindow();
    render(win.element);
    expect(document.getElementById("offline-banner")).toBeNull();
    act(() => win.status.set({ ...win.status.getState(), status: "offline" }));
    const banner = document.getElementById("offline-banner")!;
    expect(banner.textContent).toContain("⚠ Can't reach the server — make sure the backend is running.");
    fireEvent.click(within(banner).getByRole("button", { name: "Retry" }));
    expect(win.checks.count).toBe(1);
    fireEvent.click(within(banner).getByRole("button", { name: "Settings" }));
    expect(screen.getByRole("dialog", { name: "Settings" })).toBeTruthy();
    act(() => win.status.set({ ...win.status.getState(), status: "checking" }));
    expect(document.getElementById("offline-banner")).toBeNull();
  });
});

describe("thread", () => {
  it("scrolls smoothly to the bottom at every streamed piece", async () => {
    const scrollTo = vi.fn();
    Object.defineProperty(HTMLElement.prototype, "scrollTo", { configurable: true, value: scrollTo });
    try {
      const win = createWindow();
      render(win.element);
      await act(async () => void win.engine.send("Hello"));
      scrollTo.mockClear();
      act(() => win.replies[0].piece("Hi"));
      act(() => win.replies[0].piece(" there"));
      expect(scrollTo).toHaveBeenCalledTimes(2);
      expect(scrollTo.mock.contexts.every((element) => (element as HTMLElement).id === "thread")).toBe(true);
      expect(scrollTo.mock.calls[1][0]).toMatchObject({ behavior: "smooth" });
    } finally {
      delete (HTMLElement.prototype as { scrollTo?: unknown }).scrollTo;
    }
  });
});

describe("corrections pane", () => {
  it("shows cards newest first, and the star saves and removes the correction", async () => {
    const win = createWindow();
    render(win.element);
    expect(screen.getByText("Your phrasing feedback will appear here, turn by turn.")).toBeTruthy();
    await act(async () => void win.engine.send("I goes home"));
    expect(screen.getByText("Checking…")).toBeTruthy();
    await act(async () => win.evaluations[0].resolve(evaluationOf("I goes home")));
    await act(async () => win.replies[0].end());
    await act(async () => void win.engine.send("She go out"));
    await act(async () => win.evaluations[1].reject(new Error("evaluate failed (500)")));

    const cards = screen.getAllByTestId("corr-card");
    expect(cards.map((card) => card.dataset.status)).toEqual(["error", "done"]);
    expect(cards[0].textContent).toBe("Couldn't evaluate: evaluate failed (500)");
    expect(within(cards[0]).queryByRole("button")).toBeNull();

    const star = within(cards[1]).getByRole("button", { name: "Save this correction" });
    expect(star.textContent).toBe("☆");
    fireEvent.click(star);
    expect(within(cards[1]).getByRole("button", { name: "Remove from saved" }).textContent).toBe("★");
    expect(win.saved.getState().map((entry) => entry.convId)).toEqual([win.history.getState().currentId]);
    expect(screen.getByRole("button", { name: "★ Saved (1)" })).toBeTruthy();
    fireEvent.click(within(cards[1]).getByRole("button", { name: "Remove from saved" }));
    expect(win.saved.getState()).toEqual([]);
    expect(screen.getByRole("button", { name: "★ Saved" })).toBeTruthy();
  });

  it.each([
    {
      name: "a turn in English without issues",
      evaluation: { original: "I went home.", english: true, native_alternative: "I went home.", corrected: "", issues: [] },
      texts: ["I went home.", "Sounds natural."],
      absent: ["More natural", "Say it in English"],
    },
    {
      name: "a turn not in English, whatever its issues",
      evaluation: {
        original: "Je suis fatigué",
        english: false,
        native_alternative: "I'm tired",
        corrected: "",
        issues: [{ type: "grammar", severity: "high", span: "suis", suggestion: "am", explanation: "x" }],
      },
      texts: ["Je suis fatigué", "Say it in English", "I'm tired"],
      absent: ["grammar", "Sounds natural."],
    },
    {
      name: "a turn with issues",
      evaluation: {
        original: "I goes to school yesterday",
        native_alternative: "I went to school yesterday",
        corrected: "I went to school yesterday",
        issues: [
          { type: "grammar", severity: "high", span: "goes", suggestion: "went", explanation: "Past tense." },
          { type: "vocabulary", severity: "low", span: "missing", suggestion: "", explanation: "Not in the text." },
        ],
      },
      texts: ["grammar", "Past tense.", "went", "vocabulary", "Not in the text.", "More natural", "I went to school yesterday"],
      absent: ["Sounds natural."],
    },
  ])("$name", async ({ evaluation, texts, absent }) => {
    const win = createWindow();
    render(win.element);
    await act(async () => void win.engine.send(evaluation.original));
    await act(async () => win.evaluations[0].resolve(evaluation));
    const card = screen.getByTestId("corr-card");
    for (const text of texts) expect(within(card).getAllByText(text).length).toBeGreaterThan(0);
    for (const text of absent) expect(within(card).queryByText(text)).toBeNull();
    const marks = [...card.querySelectorAll(".hl")].map((mark) => `${mark.className}:${mark.textContent}`);
    expect(marks).toEqual(evaluation.english === false || evaluation.issues.length === 0 ? [] : ["hl sev-high:goes"]);
  });
});

describe("export", () => {
  it("offers the conversation's Markdown as a file named after its title", async () => {
    const blobs: Blob[] = [];
    const clicked: HTMLAnchorElement[] = [];
    URL.createObjectURL = (blob: Blob) => (blobs.push(blob), "blob:quelvio/1");
    URL.revokeObjectURL = () => {};
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push(this);
    });
    const win = createWindow({ stored: [{ ...storedConversation(1, 1), title: "Trip to Köln, part 2!" }] });
    render(win.element);
    fireEvent.click(screen.getByRole("button", { name: "Export" }));
    expect(clicked.map((link) => [link.download, link.getAttribute("href")])).toEqual([["Trip_to_K_ln_part_2_.md", "blob:quelvio/1"]]);
    expect(blobs[0].type).toBe("text/markdown");
    const text = await new Promise<string>((resolve) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result as string);
      reader.readAsText(blobs[0]);
    });
    expect(text).toMatch(/^# Trip to Köln, part 2!\n\n\*\*You:\*\* I goes to the shop number 0\n/);
  });
});

describe("answers and stored data of the wrong shape", () => {
  /** The real practice client over a service whose /evaluate answers `body`. */
  function serviceAnswering(body: string) {
    return new PracticeClient({
      fetch: async (url) => (url.endsWith("/chat") ? new Response('data: {"delta":"Go on."}\n\ndata: [DONE]\n\n') : new Response(body)),
      currentAccessToken: async () => "t",
      saveSession: async () => {},
    });
  }

  it.each([
    { body: "{}", problem: "original is not text" },
    { body: "null", problem: "no evaluation" },
    { body: '{"original":"I has","corrected":"I have","issues":"abc"}', problem: "issues is not a list" },
    { body: '{"original":"I has","corrected":"I have","issues":[null]}', problem: "no issue could be read" },
    { body: '{"original":{"text":"I has"},"corrected":"I have","issues":[]}', problem: "original is not text" },
  ])("an evaluation $body gives an error card and the window goes on", async ({ body, problem }) => {
    const win = createWindow({ service: serviceAnswering(body) });
    render(win.element);
    await act(async () => win.engine.send("I has a dog"));
    const card = screen.getByTestId("corr-card");
    expect(card.dataset.status).toBe("error");
    expect(card.textContent).toBe(`Couldn't evaluate: unreadable answer: ${problem}`);

    await act(async () => win.engine.send("I has a cat"));
    expect(screen.getAllByTestId("bubble").map((bubble) => bubble.textContent)).toEqual(["I has a dog", "Go on.", "I has a cat", "Go on."]);
    expect(screen.getAllByTestId("corr-card")).toHaveLength(2);
  });

  it("an index with odd entries lists the rest and says once how many were left out", async () => {
    const good = storedConversation(1, 1);
    const broken = { ...storedConversation(2, 1), evaluations: { "u2-0": { original: "x", issues: "abc" } } };
    const index = [
      { id: "c1", title: "Conversation 1", createdAt: 1, updatedAt: 3 },
      { id: "c2", title: "Conversation 2", createdAt: 1, updatedAt: 2 },
      { id: "odd-title", title: { text: "?" }, createdAt: 1, updatedAt: 1 },
      { id: "odd-time", title: "Yesterday's", createdAt: 1, updatedAt: "yesterday" },
      { id: "odd-record", title: "Odd record", createdAt: 1, updatedAt: 1 },
    ];
    const win = createWindow({
      storage: {
        "quelvio.conv.index": JSON.stringify(index),
        "quelvio.conv.c1": JSON.stringify(good),
        "quelvio.conv.c2": JSON.stringify(broken),
        "quelvio.conv.odd-record": JSON.stringify({ ...good, id: "odd-record", messages: [{ id: "m", role: "user", content: {} }] }),
      },
    });
    render(win.element);
    const rows = () => screen.getAllByTestId("history-item").map((row) => row.dataset.id);
    expect(rows()).toEqual(["c1", "c2", "odd-record"]);
    expect(document.getElementById("unreadable-notice")!.textContent).toBe("⚠ 2 stored items could not be read and are not shown.OK");
    fireEvent.click(screen.getByRole("button", { name: "OK" }));
    expect(document.getElementById("unreadable-notice")).toBeNull();

    // A stored evaluation that cannot be shown is a failed card in its conversation.
    await act(async () => win.engine.openConversation("c2"));
    expect(screen.getByTestId("corr-card").textContent).toBe("Couldn't evaluate: unreadable answer: issues is not a list");

    // A record that cannot be read does not open; the notice comes back with the new count.
    await act(async () => win.engine.openConversation("odd-record"));
    expect(win.engine.getState().conversationId).toBe("c2");
    expect(document.getElementById("unreadable-notice")!.textContent).toContain("3 stored items");
  });
});

describe("a damaged history file", () => {
  it("says once where the damaged file was kept", () => {
    const win = createWindow();
    const copy = "/home/l/.local/share/com.quelvio.app/store.damaged-20261215-011900.sqlite3";
    const refusalReason = { subscribe: () => () => {}, getState: () => null };
    render(cloneElement(win.element, { storage: { refusalReason, damagedCopy: copy } }));
    expect(document.getElementById("damaged-store-notice")!.textContent).toBe(
      `⚠ Some of your history could not be read; a copy of the damaged file was kept in ${copy}.OK`,
    );
    fireEvent.click(within(document.getElementById("damaged-store-notice")!).getByRole("button", { name: "OK" }));
    expect(document.getElementById("damaged-store-notice")).toBeNull();
  });
});

describe("the partner on this computer", () => {
  it("says what failed with its cause in place of the offline banner, and Retry checks again", () => {
    const win = createWindow({ welcomeSeen: false });
    const report = new StateCell<PartnerReport | null>({
      kind: "failed",
      text: "Quelvio couldn't download its conversation partner: no internet connection. Connect and press Retry, or choose an online practice service in Settings.",
      cause: "Could not resolve host: models.example",
    });
    render(cloneElement(win.element, { partnerReport: report }));
    act(() => win.status.set({ ...win.status.getState(), status: "offline" }));
    expect(document.getElementById("offline-banner")).toBeNull();
    expect(document.getElementById("partner-cause")!.textContent).toBe("Could not resolve host: models.example");
    expect(document.getElementById("partner-failure")!.textContent).toContain("no internet connection");
    expect(document.getElementById("welcome-partner-status")!.textContent).toContain("no internet connection");
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(win.checks.count).toBe(1);

    act(() =>
      report.set({ kind: "downloading", text: "Downloading the conversation partner (1.1 GB) — 38 %. You can look around meanwhile." }),
    );
    expect(document.getElementById("partner-failure")).toBeNull();
    expect(document.getElementById("partner-status")!.textContent).toContain("38 %");
    act(() => report.set(null));
    expect(document.getElementById("partner-status")).toBeNull();
    expect(document.getElementById("offline-banner")).not.toBeNull();
  });

  it("says while it is started again", () => {
    const win = createWindow();
    const restarting = new StateCell(false);
    render(cloneElement(win.element, { partnerRestarting: restarting }));
    expect(document.getElementById("partner-restarting")).toBeNull();
    act(() => restarting.set(true));
    expect(document.getElementById("partner-restarting")!.textContent).toBe("Restarting the conversation partner…");
    expect(document.getElementById("partner-restarting")!.getAttribute("role")).toBe("status");
    act(() => restarting.set(false));
    expect(document.getElementById("partner-restarting")).toBeNull();
  });
});

describe("Stop", () => {
  it("takes the send button's place while a reply streams, keeps the partial reply and gives Send back", async () => {
    const win = createWindow();
    render(win.element);
    await act(async () => void win.engine.send("Tell me everything"));
    await act(async () => win.replies[0].piece("Once upon"));
    expect(document.getElementById("send-button")).toBeNull();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Stop" })));

    expect(screen.getAllByTestId("bubble").map((bubble) => bubble.textContent)).toEqual(["Tell me everything", "Once upon"]);
    expect(document.querySelector(".caret")).toBeNull();
    expect(screen.getByTestId("corr-card").textContent).toBe("Couldn't evaluate: stopped");
    expect(document.getElementById("stop-button")).toBeNull();
    expect(screen.getByRole("button", { name: "Send" })).toBeTruthy();
    expect(win.checks.count).toBe(0);
  });
});

describe("keyboard focus of the main window", () => {
  const composer = () => document.getElementById("composer-input");
  const away = () => (document.activeElement as HTMLElement | null)?.blur();

  it.each([
    { name: "at start, with the welcome screen", welcomeSeen: false, step: null },
    {
      name: "after Skip",
      welcomeSeen: false,
      step: async () => fireEvent.click(screen.getByRole("button", { name: "Skip" })),
    },
    {
      name: "after a starter of the welcome screen",
      welcomeSeen: false,
      step: async () => fireEvent.click(within(document.getElementById("welcome")!).getByRole("button", { name: "Travel" })),
    },
    {
      name: "after a starter of the empty thread",
      welcomeSeen: true,
      step: async () => fireEvent.click(within(document.getElementById("thread")!).getByRole("button", { name: "Free talk" })),
    },
    { name: "after + New", welcomeSeen: true, step: async () => fireEvent.click(screen.getByRole("button", { name: "+ New" })) },
    {
      name: "after opening a conversation from the sidebar",
      welcomeSeen: true,
      step: async () => fireEvent.click(screen.getByRole("button", { name: /^Conversation 1/ })),
    },
  ])("the composer has the focus $name", async ({ welcomeSeen, step }) => {
    const win = createWindow({ welcomeSeen, stored: [storedConversation(1, 1)] });
    render(win.element);
    expect(document.activeElement).toBe(composer());
    if (!step) return;
    away();
    await act(step);
    expect(document.activeElement).toBe(composer());
  });

  it("after Open conversation in the saved corrections dialog the composer has the focus", async () => {
    const win = createWindow({ stored: [storedConversation(1, 1), storedConversation(2, 1)] });
    win.saved.toggle("u1-0", "c1", evaluationOf("I goes to the shop number 0"));
    render(
      cloneElement(win.element, {
        dialogs: {
          saved: (close: () => void) => (
            <SavedDialog saved={win.saved} onOpenConversation={(id) => win.engine.openConversation(id)} onClose={close} />
          ),
        },
      }),
    );
    fireEvent.click(screen.getByRole("button", { name: "★ Saved (1)" }));
    const dialog = screen.getByRole("dialog", { name: "Saved corrections" });
    expect(dialog.contains(document.activeElement)).toBe(true);
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Open conversation" })));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(win.engine.getState().conversationId).toBe("c1");
    expect(document.activeElement).toBe(composer());
  });

  it("a new conversation started from inside a dialog leaves the focus in the dialog", async () => {
    const win = createWindow({ stored: [storedConversation(1, 1)] });
    render(
      cloneElement(win.element, {
        dialogs: {
          settings: () => (
            <button type="button" onClick={() => win.engine.newConversation()}>
              Clear
            </button>
          ),
        },
      }),
    );
    const gear = screen.getByRole("button", { name: "Settings" });
    gear.focus();
    fireEvent.click(gear);
    const clear = screen.getByRole("button", { name: "Clear" });
    expect(document.activeElement).toBe(clear);
    await act(async () => fireEvent.click(clear));
    expect(document.activeElement).toBe(clear);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(document.activeElement).toBe(gear);
  });

  it("the thread and the corrections pane are live regions; bubbles and titles take their direction from their text", async () => {
    const win = createWindow({ stored: [storedConversation(1, 1)] });
    render(win.element);
    await act(async () => win.engine.openConversation("c1"));
    expect(document.getElementById("thread")!.getAttribute("aria-live")).toBe("polite");
    expect(document.getElementById("corrections")!.getAttribute("aria-live")).toBe("polite");
    const directions = [...screen.getAllByTestId("bubble"), screen.getByTestId("corr-card"), document.querySelector(".history-title")!].map(
      (element) => element.getAttribute("dir"),
    );
    expect(directions).toEqual(["auto", "auto", "auto", "auto"]);
  });
});
