import { describe, expect, it } from "vitest";
import { onOpenUrl } from "./deepLinks";

type Deliver = (event: string, payloadJson: string) => void;

describe("onOpenUrl", () => {
  it("hands each opening delivered by the native side to the handler until unsubscribed", async () => {
    const seen: string[][] = [];
    const unlisten = await onOpenUrl((urls) => seen.push(urls));
    const deliver = (globalThis as unknown as { __quelvioBridge: { deliver: Deliver } }).__quelvioBridge.deliver;

    deliver("deep-link", '["quelvio://auth/callback?ticket=abc","quelvio://two"]');
    deliver("model-progress", '{"label":"x","received":1,"total":2}');
    deliver("deep-link", '["quelvio://settings"]');
    unlisten();
    deliver("deep-link", '["quelvio://auth/callback?ticket=late"]');

    expect(seen).toEqual([["quelvio://auth/callback?ticket=abc", "quelvio://two"], ["quelvio://settings"]]);
  });
});
