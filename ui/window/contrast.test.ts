// Every text colour the window chooses for itself reads at WCAG AA (4.5:1) on what it is
// drawn over, in the light and the dark appearance. The colours come from the style
// sheets as written: a rule that changes a text or background colour is measured anew.
// Colours the window takes as given (the role colours of the correction card, the chart
// and the accent) are listed apart with their values: they stay as they are.

import { describe, expect, it } from "vitest";
import { StyleSheets, contrast, hex, over, type Rgba, type Theme } from "./testing/styleSheet";

const sheets = new StyleSheets(
  ["styles.css", "settings.css", "progress.css", "speech.css", "voice.css", "saved.css", "review.css"].map(
    (file) => new URL(`./${file}`, import.meta.url),
  ),
);

/** A colour as a rule declares it, or a value written here ("var(--panel)"). */
type Paint = string | { rule: string; property?: string };

const rule = (selector: string, property = "color"): Paint => ({ rule: selector, property });

function resolve(paint: Paint, theme: Theme): Rgba {
  const value = typeof paint === "string" ? paint : sheets.declared(paint.rule, paint.property ?? "color");
  return sheets.colour(value, theme);
}

/** The background layers from the bottom up, composed into one opaque colour. */
function ground(layers: readonly Paint[], theme: Theme): Rgba {
  let colour = resolve(layers[0], theme);
  if (colour.a !== 1) throw new Error("the bottom layer must be opaque");
  for (const layer of layers.slice(1)) colour = over(resolve(layer, theme), colour);
  return colour;
}

function ratio(text: Paint, layers: readonly Paint[], theme: Theme): number {
  return contrast(over(resolve(text, theme), ground(layers, theme)), ground(layers, theme));
}

const PANEL = "var(--panel)";
const PAGE = "var(--bg)";

/** [what, the text's colour, what it is drawn over (bottom layer first)] */
const FREE_PAIRS: ReadonlyArray<[string, Paint, Paint[]]> = [
  ["text on the page", rule("body"), [rule("body", "background")]],
  ["text on a panel (top bar, dialogs, composer)", rule(".modal"), [rule(".modal", "background")]],
  ["partner bubble", rule(".bubble.assistant"), [PAGE, rule(".bubble.assistant", "background")]],
  ["offline banner", rule(".offline-banner"), [PAGE, rule(".offline-banner", "background")]],
  ["unreadable items notice", rule(".unreadable-notice"), [PAGE, rule(".unreadable-notice", "background")]],
  ['"not being saved" warning', rule(".storage-warning"), [PAGE, rule(".storage-warning", "background")]],
  ["partner restarting or downloading", rule(".partner-restarting"), [PAGE, rule(".partner-restarting", "background")]],
  ["partner failure's cause", rule(".partner-cause"), [PAGE, rule(".offline-banner", "background")]],
  ["partner note on the welcome card", rule(".welcome-partner"), [rule(".welcome-card", "background")]],
  ["empty thread hint", rule(".thread-empty"), [PAGE]],
  ["welcome kicker", rule(".welcome-kicker"), [rule(".welcome-card", "background")]],
  ["welcome lead", rule(".welcome-lead"), [rule(".welcome-card", "background")]],
  ["composer placeholder", rule(".composer-input::placeholder"), [rule(".composer-input", "background")]],
  ["composer text", rule(".composer-input"), [rule(".composer-input", "background")]],
  ["Send on the accent", rule(".send-btn"), [rule(".send-btn", "background")]],
  ["Stop", rule(".stop-btn"), [rule(".stop-btn", "background")]],
  ["main button", rule(".primary-btn"), [rule(".primary-btn", "background")]],
  ["hands-free while listening", rule(".voice-btn.is-listening"), [PANEL, rule(".voice-btn.is-listening", "background")]],
  ["speak button while recording", rule(".voice-btn.is-recording"), [PANEL, rule(".voice-btn.is-recording", "background")]],
  ["voice button while working", rule(".voice-btn.is-working"), [PANEL, rule(".voice-btn.is-working", "background")]],
  ["voice error line", rule(".voice-error"), [rule(".composer-area", "background")]],
  ["download bar text", rule(".download-text"), [rule(".download-bar", "background")]],
  ["corrections pane, empty", rule(".pane-empty"), [rule(".corrections", "background")]],
  ["correction card loading", rule(".corr-loading"), [rule(".corr-item", "background")]],
  ['"Couldn\'t evaluate" card', rule(".corr-error"), [rule(".corr-item", "background")]],
  ["issue type label", rule(".corr-label"), [rule(".corr-item", "background")]],
  ["struck-through span", rule(".corr-fix s"), [rule(".corr-item", "background")]],
  ["unsaved star", rule(".corr-star"), [rule(".corr-item", "background")]],
  ["saved star's edge", rule(".corr-star.saved", "-webkit-text-stroke-color"), [rule(".corr-item", "background")]],
  ["high mark", "var(--text)", [PANEL, rule(".hl.sev-high", "background")]],
  ["medium mark", "var(--text)", [PANEL, rule(".hl.sev-medium", "background")]],
  ["low mark", "var(--text)", [PANEL, rule(".hl.sev-low", "background")]],
  ["history date", rule(".history-date"), [rule(".history-item", "background")]],
  ["history date, row under the pointer", rule(".history-date"), [rule(".history-item:hover", "background")]],
  ["history date, shown conversation", rule(".history-date"), [rule(".history-item.current", "background")]],
  ["history row buttons", rule(".history-actions button"), [rule(".history-item:hover", "background")]],
  ["history delete question", rule(".history-confirm-text"), [rule(".history-item.current", "background")]],
  ["dialog close", rule(".modal-close"), [rule(".modal", "background")]],
  ["section title", rule(".section-title"), [rule(".modal", "background")]],
  ["hint", rule(".hint"), [rule(".modal", "background")]],
  ['"Couldn\'t…" status and required hint', rule(".hint.required"), [rule(".modal", "background")]],
  ["Delete buttons", rule(".secondary-btn.danger"), [rule(".modal", "background")]],
  ["delete question", rule(".danger-text"), [rule(".modal", "background")]],
  ["settings drop-down", rule(".settings-field select"), [rule(".settings-field select", "background")]],
  ["token missing", rule(".token-missing"), [rule(".modal", "background")]],
  ["level segments", rule(".level-seg"), [rule(".modal", "background"), rule(".level-seg", "background")]],
  ["later level segments", rule(".level-seg.after"), [rule(".modal", "background"), rule(".level-seg", "background")]],
  ["chart axis names", rule(".chart-axis", "fill"), [rule(".modal", "background")]],
  ["chart scores 55–79", rule(".chart-score", "fill"), [rule(".modal", "background")]],
  ["pills", "var(--text)", [rule(".pill", "background")]],
  ["mistake counts", rule(".mistake-count"), [rule(".modal", "background")]],
  ["trend dates", rule(".trend-date"), [rule(".modal", "background")]],
  ["trend day values", rule(".trend-value"), [rule(".modal", "background")]],
  ["help button", rule(".help-btn"), [rule(".help-btn", "background")]],
  ["review: card count", rule(".review-count"), [rule(".modal", "background")]],
  ["review: answer field", rule(".review textarea"), [rule(".review textarea", "background")]],
  ["review: right and plain words", rule(".diff-word"), [rule(".modal", "background")]],
  ["review: missing words", rule(".diff-word.missing"), [rule(".modal", "background")]],
  ["review: extra words", rule(".diff-word.extra"), [rule(".modal", "background")]],
  ["review: more natural", rule(".review-natural"), [rule(".modal", "background")]],
  ["review: voice error", rule(".review-voice-error"), [rule(".modal", "background")]],
];

/** [what, the text's colour, what it is drawn over, the value the window takes as given] */
const GIVEN_PAIRS: ReadonlyArray<[string, Paint, Paint[], string]> = [
  ['"Sounds natural."', rule(".corr-natural"), [rule(".corr-item", "background")], "#1d9e75"],
  ["saved star", rule(".corr-star.saved"), [rule(".corr-item", "background")], "#e0a126"],
  ["chart score of 80 or more", rule(".chart-score.good", "fill"), [rule(".modal", "background")], "#1d9e75"],
  ["chart score below 55", rule(".chart-score.weak", "fill"), [rule(".modal", "background")], "#ba7517"],
  ["level code", rule(".level-code"), [rule(".modal", "background")], "#2f6df4"],
  ["voice note", rule(".voice-note"), [PANEL], "#2f6df4"],
  ["learner bubble", rule(".bubble.user"), [rule(".bubble.user", "background")], "#ffffff"],
  ["current level segment", rule(".level-seg.current"), [rule(".level-seg.current", "background")], "#ffffff"],
];

describe.each(["light", "dark"] as const)("text contrast, %s", (theme) => {
  it.each(FREE_PAIRS)("%s reads at 4.5:1 or more", (_what, text, layers) => {
    expect(ratio(text, layers, theme)).toBeGreaterThanOrEqual(4.5);
  });

  it.each(GIVEN_PAIRS)("%s keeps its given colour %s", (_what, text, layers, given) => {
    expect(hex(resolve(text, theme))).toBe(given);
    // Measured all the same, so a change of what it is drawn over shows.
    expect(ratio(text, layers, theme)).toBeGreaterThan(2);
  });
});

describe("the given role colours", () => {
  it.each([
    ["--accent", "#2f6df4", "#2f6df4"],
    ["--error", "#e24b4a", "#e24b4a"],
    ["--star", "#e0a126", "#e0a126"],
    ["--natural", "#1d9e75", "#1d9e75"],
    ["--sev-medium", "#ba7517", "#ba7517"],
    ["--text", "#1a1a18", "#f0efea"],
    ["--muted", "#6b6b66", "#9a9a92"],
    ["--bg", "#f6f6f4", "#1b1b1a"],
    ["--panel", "#ffffff", "#232321"],
    ["--partner", "#ececea", "#33332f"],
  ])("%s stays %s in light and %s in dark", (name, light, dark) => {
    expect(hex(sheets.colour(`var(${name})`, "light"))).toBe(light);
    expect(hex(sheets.colour(`var(${name})`, "dark"))).toBe(dark);
  });

  it("error-coloured controls keep the error colour in their outline", () => {
    for (const selector of [".secondary-btn.danger", ".voice-btn.is-listening", ".voice-btn.is-recording"]) {
      expect(sheets.declared(selector, "border-color")).toBe("var(--error)");
    }
  });
});
