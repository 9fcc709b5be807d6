// @vitest-environment jsdom
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { StateCell } from "../core/observable";
import { PLACEHOLDER_SERVICE_URL } from "../core/partner";
import type { Settings } from "../core/settings";
import { SettingsDialog } from "./SettingsDialog";

afterEach(cleanup);

function dialog(builtInUrl: string, stored: Partial<Settings> = {}) {
  const settings = new StateCell<Settings>({ baseUrl: builtInUrl, token: "", vadPause: 2, ...stored });
  const change = (patch: Partial<Settings>) => settings.update((current) => ({ ...current, ...patch }));
  const view = render(<SettingsDialog settings={settings} change={change} builtInUrl={builtInUrl} />);
  const select = () => view.container.querySelector<HTMLSelectElement>("#settings-partner")!;
  return { settings, view, select };
}

describe("settings dialog, Practice section", () => {
  it("offers this computer and the online service by its host, on this computer by default", () => {
    const { view, select } = dialog(PLACEHOLDER_SERVICE_URL);
    expect(view.container.querySelector(".section-title")!.textContent).toBe("Practice");
    expect(view.getByLabelText("Conversation partner")).toBe(select());
    expect([...select().options].map((o) => [o.value, o.textContent])).toEqual([
      ["local", "On this computer (private)"],
      ["online", "api.quelvio.app"],
    ]);
    expect(select().value).toBe("local");
  });

  it("stores the choice in the settings record and keeps the record's other fields", () => {
    const { settings, select } = dialog(PLACEHOLDER_SERVICE_URL, { accent: "british" });
    act(() => void fireEvent.change(select(), { target: { value: "online" } }));
    expect(settings.getState()).toMatchObject({ partner: "online", accent: "british", vadPause: 2 });
    expect(select().value).toBe("online");
    act(() => void fireEvent.change(select(), { target: { value: "local" } }));
    expect(settings.getState().partner).toBe("local");
  });

  it("shows the online service when a real one is built in and nothing was chosen", () => {
    const { select } = dialog("https://practice.school.example");
    expect(select().value).toBe("online");
    expect(select().options[1].textContent).toBe("practice.school.example");
  });
});
