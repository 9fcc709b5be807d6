// @vitest-environment jsdom
import { webcrypto } from "node:crypto";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { StateCell } from "../core/observable";
import type { ServiceStatus } from "../core/practiceClient";
import type { AuthSession } from "../core/settings";
import { SignInSection } from "../core/signIn";
import { SignInProof } from "../core/signInProof";
import { SignInDialog, type SignInDeps } from "./SignInDialog";
import { deferred } from "../core/testing/deferred";

afterEach(cleanup);

const SESSION: AuthSession = {
  accessToken: "acc-1",
  refreshToken: "ref-1",
  user: { email: "learner@example.com" },
  expiresAt: Number.MAX_SAFE_INTEGER,
};

function setup(options: { providers?: Partial<ServiceStatus["providers"]>; hasToken?: boolean } = {}) {
  const subscription = deferred<() => void>();
  const unlisten = vi.fn();
  let deliver: ((urls: string[]) => void) | undefined;
  const exchange = deferred<AuthSession>();
  const exchangeTicket = vi.fn(() => exchange.promise);
  const openUrl = vi.fn(async () => null);
  const token = new StateCell("");
  const sections: SignInSection[] = [];
  // One for the page, as the window keeps it.
  const proof = new SignInProof({
    random: (bytes) => void webcrypto.getRandomValues(bytes),
    sha256: (bytes) => webcrypto.subtle.digest("SHA-256", bytes),
  });
  const deps: SignInDeps = {
    createSection: () => {
      const section = new SignInSection({
        baseUrl: () => "https://practice.test",
        loadSession: async () => null,
        clearSession: async () => {},
        signInStartUrl: (base, provider) => `${base}/auth/${provider}/start`,
        exchangeTicket,
        logout: async () => {},
        openUrl,
        setToken: (value) => token.set(value),
        proof,
      });
      sections.push(section);
      return section;
    },
    onOpenUrl: vi.fn((handler: (urls: string[]) => void) => {
      deliver = handler;
      return subscription.promise;
    }),
    status: new StateCell<ServiceStatus>({
      status: "online",
      providers: { apple: false, yandex: false, google: false, ...options.providers },
    }),
    token,
    setToken: (value) => token.set(value),
    hasAccessToken: async () => options.hasToken ?? false,
  };
  const onClose = vi.fn();
  const view = (tokenRequest = 0) => <SignInDialog deps={deps} tokenRequest={tokenRequest} onClose={onClose} />;
  return {
    deps,
    view,
    subscription,
    unlisten,
    exchange,
    exchangeTicket,
    openUrl,
    sections,
    token,
    deliver: (urls: string[]) => act(async () => deliver?.(urls)),
    /** Presses a provider button and waits until the browser was asked to open. */
    startSignIn: async (label: string) => {
      await act(async () => fireEvent.click(screen.getByText(label)));
      await act(() => vi.waitFor(() => expect(openUrl).toHaveBeenCalled()));
    },
  };
}

describe("deep-link subscription", () => {
  it("lives while the dialog is open and ends when it closes", async () => {
    const t = setup({ providers: { google: true } });
    const { unmount } = render(t.view());
    expect(t.deps.onOpenUrl).toHaveBeenCalledTimes(1);
    await act(async () => t.subscription.resolve(t.unlisten));
    expect(t.unlisten).not.toHaveBeenCalled();
    unmount();
    expect(t.unlisten).toHaveBeenCalledTimes(1);
  });

  it("closing before the subscription exists drops it as soon as it does", async () => {
    const t = setup({ providers: { google: true } });
    const { unmount } = render(t.view());
    unmount();
    expect(t.unlisten).not.toHaveBeenCalled();
    await act(async () => t.subscription.resolve(t.unlisten));
    expect(t.unlisten).toHaveBeenCalledTimes(1);
    // A link that still slips through after closing is not acted on.
    await t.deliver(["quelvio://auth/callback?ticket=late"]);
    expect(t.exchangeTicket).not.toHaveBeenCalled();
  });

  it("a return link while open trades its ticket and shows the signed-in view", async () => {
    const t = setup({ providers: { apple: true, google: true } });
    render(t.view());
    await act(async () => t.subscription.resolve(t.unlisten));
    await t.startSignIn("Sign in with Google");
    await t.deliver(["quelvio://auth/callback?ticket=abc", "quelvio://auth/callback?ticket=other"]);
    expect(t.exchangeTicket).toHaveBeenCalledWith("https://practice.test", "abc", expect.stringMatching(/^[\w-]{43}$/));
    expect(screen.getByText("Waiting for sign-in…")).toBeTruthy();
    await act(async () => t.exchange.resolve(SESSION));
    expect(screen.getByText("learner@example.com").tagName).toBe("B");
    expect(document.getElementById("signin-signed-in")!.textContent).toBe("Signed in as learner@example.com" + "Sign out");
    expect(t.token.getState()).toBe("acc-1");
  });
});

describe("dialog content", () => {
  it("shows the offered providers in order with the hint, and starts the browser sign-in", async () => {
    const t = setup({ providers: { google: true, apple: true } });
    render(t.view());
    const buttons = screen.getAllByRole("button").filter((button) => button.classList.contains("provider-btn"));
    expect(buttons.map((button) => button.textContent)).toEqual(["Sign in with Apple", "Sign in with Google"]);
    expect(screen.getByText("Sign in with Apple or Google.")).toBeTruthy();
    expect(screen.queryByLabelText("Access token")).toBeNull();
    await act(async () => fireEvent.click(buttons[1]));
    // The start URL waits for the sign-in's proof to be hashed.
    await act(() => vi.waitFor(() => expect(t.openUrl).toHaveBeenCalledWith("https://practice.test/auth/google/start")));
  });

  it("a return link that no sign-in started here asked for says so and trades nothing", async () => {
    const t = setup({ providers: { google: true } });
    render(t.view());
    await t.deliver(["quelvio://auth/callback?ticket=sent-by-someone"]);
    expect(screen.getByRole("alert").textContent).toBe("This sign-in link was not started here. Start the sign-in again.");
    expect(t.exchangeTicket).not.toHaveBeenCalled();
  });

  it("an error hides the provider buttons until the dialog opens again with a fresh section", async () => {
    const t = setup({ providers: { yandex: true } });
    const first = render(t.view());
    await t.startSignIn("Sign in with Yandex");
    await t.deliver(["quelvio://auth/callback?ticket=t1"]);
    await act(async () => t.exchange.reject(new Error("exchange_failed")));
    const error = screen.getByRole("alert");
    expect(error.textContent).toBe("Sign-in failed. Please try again.");
    expect(error.className).toBe("hint required");
    expect(screen.queryByText("Sign in with Yandex")).toBeNull();
    first.unmount();
    render(t.view());
    expect(t.sections).toHaveLength(2);
    expect(screen.getByText("Sign in with Yandex")).toBeTruthy();
  });

  it("without providers offers the token field, marked while there is no token", async () => {
    const t = setup({ hasToken: false });
    render(t.view());
    const field = screen.getByLabelText("Access token") as HTMLInputElement;
    expect(field.type).toBe("password");
    expect(field.autocomplete).toBe("off");
    await act(async () => {});
    expect(document.querySelector("label")!.className).toBe("needs");
    expect(screen.getByText("Sign in to start practicing.")).toBeTruthy();
    fireEvent.change(field, { target: { value: "manual-token" } });
    expect(t.token.getState()).toBe("manual-token");
    expect(field.value).toBe("manual-token");
  });
});

describe("token field focus", () => {
  it.each([
    { name: "opened because a token was missing", tokenRequest: 1, focused: true },
    { name: "opened from the top bar", tokenRequest: 0, focused: false },
  ])("$name: focused one frame later: $focused", async ({ tokenRequest, focused }) => {
    const frames: FrameRequestCallback[] = [];
    const raf = vi.spyOn(window, "requestAnimationFrame").mockImplementation((callback) => frames.push(callback));
    try {
      const t = setup();
      render(t.view(tokenRequest));
      const field = screen.getByLabelText("Access token");
      // Opening puts the focus on the dialog's first control, the field here; the frame
      // after a token request puts it back there wherever it went meanwhile.
      expect(document.activeElement).toBe(field);
      field.blur();
      act(() => frames.forEach((frame) => frame(0)));
      expect(document.activeElement === field).toBe(focused);
    } finally {
      raf.mockRestore();
    }
  });
});

describe("a sign-in that cannot be stored", () => {
  it("says so while the credential store keeps it in memory only", async () => {
    const t = setup();
    const keptInMemory = new StateCell(false);
    t.deps.keptInMemory = keptInMemory;
    render(t.view());
    await act(async () => {});
    expect(document.querySelector("#signin-not-stored")).toBeNull();
    act(() => keptInMemory.set(true));
    expect(screen.getByRole("status").textContent).toBe(
      "Your sign-in could not be saved in the system keyring; it lasts until Quelvio closes.",
    );
  });
});
