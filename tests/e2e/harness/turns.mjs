// Turns of a conversation driven as a learner does: typed into the composer and sent with
// Enter, with waits on what the page shows of the partner's reply.

/**
 * Types a turn, sends it and waits until the partner's bubble for it has ended (and, with
 * `withCorrection`, until the newest correction card has left "loading").
 * Resolves to `{ reply }`, with `card` (its status) and `cardText` when `withCorrection`.
 */
export async function sendTurn(app, text, { timeoutMs = 120_000, withCorrection = false } = {}) {
  const before = await app.evaluate(() => document.querySelectorAll("[data-testid=bubble][data-role=assistant]").length);
  await app.click("#composer-input");
  await app.type(text);
  await app.waitForPage((typed) => document.querySelector("#composer-input").value === typed, {
    timeoutMs: 30_000,
    what: "the typed turn",
    args: [text],
  });
  await app.key("Return");
  return app.waitForPage(
    (count, withCorrection) => {
      const reply = document.querySelectorAll("[data-testid=bubble][data-role=assistant]")[count];
      if (!reply || reply.querySelector(".caret") || !reply.textContent) return null;
      if (!withCorrection) return { reply: reply.textContent };
      const card = [...document.querySelectorAll("[data-testid=corr-card]")].at(-1);
      if (!card || card.dataset.status === "loading") return null;
      return { reply: reply.textContent, card: card.dataset.status, cardText: card.textContent };
    },
    {
      timeoutMs,
      what: withCorrection ? `the reply and the correction of "${text}"` : `the partner's bubble for "${text}"`,
      args: [before, withCorrection],
    },
  );
}

/**
 * Records in the page every state the newest partner bubble goes through, as
 * `window.__e2eReplyStates`: a list of [text, caret shown] pairs, each differing from the last.
 */
export const recordReplyStates = (app) =>
  app.execute(`
    window.__e2eReplyStates = [];
    new MutationObserver(() => {
      const bubble = [...document.querySelectorAll('[data-role="assistant"]')].at(-1);
      if (!bubble) return;
      const state = [bubble.textContent, bubble.querySelector(".caret") !== null];
      const last = window.__e2eReplyStates.at(-1);
      if (!last || last[0] !== state[0] || last[1] !== state[1]) window.__e2eReplyStates.push(state);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  `);
