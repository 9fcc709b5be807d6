// Stored items that could not be read (an index entry whose title is an object, a
// record whose times are words, …). They are left out of what the page shows and
// left in storage as they are; this only counts them, each once however often it
// is read, so the window can say so once.

import { StateCell, type Subscribable } from "./observable";

export class UnreadableItems implements Subscribable<number> {
  readonly #seen = new Set<string>();
  readonly #count = new StateCell(0);

  /** How many different stored items could not be read so far. */
  getState = (): number => this.#count.getState();
  subscribe = this.#count.subscribe;

  /** `item` names the stored item (its key, or its key and stored text). */
  note(item: string): void {
    if (this.#seen.has(item)) return;
    this.#seen.add(item);
    this.#count.set(this.#seen.size);
  }
}

/** The notice for `count` unreadable items. */
export function unreadableNotice(count: number): string {
  return count === 1 ? "1 stored item could not be read and is not shown." : `${count} stored items could not be read and are not shown.`;
}
