// The learner's review deck: the cards of their history (reviewCards.ts), each with its
// FSRS schedule, kept under keys of their own so the stored conversations, saved
// corrections and settings never change shape. A card lives as long as its source: a
// sync drops the cards whose correction was unstarred or whose mistake is no longer
// made twice in the stored conversations. Grades go through ts-fsrs on the injected clock.

import { createEmptyCard, fsrs, generatorParameters, Rating, State, type Card } from "ts-fsrs";
import type { ReviewGrade } from "./answerCheck";
import type { Clock } from "./ids";
import { StateCell, type Subscribable } from "./observable";
import type { Conversation, SavedCorrection } from "./records";
import { extractCards, type ReviewCard } from "./reviewCards";
import { StorageGuard } from "./storageGuard";
import { isObject } from "./storedRecords";
import type { KeyValueStore } from "./stores";

export const REVIEW_CARDS_KEY = "quelvio.review.cards";
export const REVIEW_LOG_KEY = "quelvio.review.log";
export const DEFAULT_DAILY_NEW = 10;
export const RETENTION_DAYS = 30;
const DAY_MS = 86_400_000;

/** A ts-fsrs card as stored: times in milliseconds since the epoch. */
export interface CardSchedule {
  due: number;
  stability: number;
  difficulty: number;
  scheduled_days: number;
  learning_steps: number;
  reps: number;
  lapses: number;
  state: State;
  last_review?: number;
}

interface StoredCard {
  card: ReviewCard;
  schedule: CardSchedule;
  /** The latest grade; absent before the first answer. */
  lastGrade?: ReviewGrade;
}

/** One answered card, kept for the daily limit of new cards and the retention. */
export interface ReviewLogEntry {
  id: string;
  at: number;
  grade: ReviewGrade;
  /** The card had never been reviewed. */
  wasNew: boolean;
  /** The card was in review (not new, not relearning): the answer tested recall. */
  wasReview: boolean;
}

export interface DeckState {
  /** Cards to review now: those due, and new ones within today's limit. */
  due: number;
}

export interface ReviewProgress {
  cards: number;
  /** Cards whose latest answer was not graded Again. */
  learned: number;
  /** Cards due before the end of today, new ones within today's limit. */
  dueToday: number;
  /** Share of the recall tests of the last 30 days not graded Again, 0–100; null without any. */
  retention: number | null;
  reviews: number;
}

// Every card is spaced by FSRS from its first answer, with no minute steps: a card
// answered today comes back on another day, never twice in one session.
const scheduler = fsrs(generatorParameters({ enable_fuzz: false, enable_short_term: false }));

function toFsrs(schedule: CardSchedule): Card {
  return {
    due: new Date(schedule.due),
    stability: schedule.stability,
    difficulty: schedule.difficulty,
    elapsed_days: 0,
    scheduled_days: schedule.scheduled_days,
    learning_steps: schedule.learning_steps,
    reps: schedule.reps,
    lapses: schedule.lapses,
    state: schedule.state,
    last_review: schedule.last_review === undefined ? undefined : new Date(schedule.last_review),
  };
}

function fromFsrs(card: Card): CardSchedule {
  const schedule: CardSchedule = {
    due: card.due.getTime(),
    stability: card.stability,
    difficulty: card.difficulty,
    scheduled_days: card.scheduled_days,
    learning_steps: card.learning_steps,
    reps: card.reps,
    lapses: card.lapses,
    state: card.state,
  };
  if (card.last_review) schedule.last_review = card.last_review.getTime();
  return schedule;
}

const isNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

function readSchedule(value: unknown): CardSchedule | null {
  if (!isObject(value)) return null;
  const numbers = ["due", "stability", "difficulty", "scheduled_days", "learning_steps", "reps", "lapses", "state"];
  if (!numbers.every((name) => isNumber(value[name]))) return null;
  if (value.last_review !== undefined && !isNumber(value.last_review)) return null;
  return value as unknown as CardSchedule;
}

const CARD_TEXTS = ["id", "origin", "convId", "messageId", "sentence", "span", "type", "severity", "explanation", "suggestion", "answer"];

function readStoredCard(value: unknown): StoredCard | null {
  if (!isObject(value) || !isObject(value.card)) return null;
  const card = value.card;
  if (!CARD_TEXTS.every((name) => typeof card[name] === "string") || !isNumber(card.times)) return null;
  if (card.natural !== undefined && typeof card.natural !== "string") return null;
  const schedule = readSchedule(value.schedule);
  if (!schedule) return null;
  const stored: StoredCard = { card: value.card as unknown as ReviewCard, schedule };
  if (isNumber(value.lastGrade)) stored.lastGrade = value.lastGrade as ReviewGrade;
  return stored;
}

function readLogEntry(value: unknown): ReviewLogEntry | null {
  if (!isObject(value) || typeof value.id !== "string" || !isNumber(value.at) || !isNumber(value.grade)) return null;
  return value as unknown as ReviewLogEntry;
}

function readList<T>(text: string | null, read: (value: unknown) => T | null): T[] {
  if (text === null) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  return value.map(read).filter((item): item is T => item !== null);
}

/** Midnight of the local day holding `time`. */
export function dayStart(time: number): number {
  const date = new Date(time);
  date.setHours(0, 0, 0, 0);
  return date.getTime();
}

export interface ReviewDeckOptions {
  storage: StorageGuard | KeyValueStore;
  now?: Clock;
  /** The settings' daily limit of new cards, read afresh each time. */
  dailyNewLimit?: () => number;
}

export class ReviewDeck implements Subscribable<DeckState> {
  readonly #storage: StorageGuard;
  readonly #now: Clock;
  readonly #dailyNewLimit: () => number;
  #cards: StoredCard[];
  #log: ReviewLogEntry[];
  readonly #state: StateCell<DeckState>;

  constructor({ storage, now = Date.now, dailyNewLimit = () => DEFAULT_DAILY_NEW }: ReviewDeckOptions) {
    this.#storage = storage instanceof StorageGuard ? storage : new StorageGuard(storage);
    this.#now = now;
    this.#dailyNewLimit = dailyNewLimit;
    this.#cards = readList(this.#storage.get(REVIEW_CARDS_KEY), readStoredCard);
    this.#log = readList(this.#storage.get(REVIEW_LOG_KEY), readLogEntry);
    this.#state = new StateCell<DeckState>({ due: this.#queue().length });
  }

  getState = (): DeckState => this.#state.getState();
  subscribe = (listener: () => void) => this.#state.subscribe(listener);

  /**
   * Makes the deck the cards of this history: new cards join unscheduled, cards whose
   * source is gone leave with their schedules, the others keep theirs.
   */
  sync(conversations: readonly Conversation[], saved: readonly SavedCorrection[]): void {
    const kept = new Map(this.#cards.map((stored) => [stored.card.id, stored]));
    const now = this.#now();
    const next = extractCards(conversations, saved).map((card): StoredCard => {
      const before = kept.get(card.id);
      return before ? { ...before, card } : { card, schedule: fromFsrs(createEmptyCard(new Date(now))) };
    });
    const text = JSON.stringify(next);
    if (text !== this.#storage.get(REVIEW_CARDS_KEY)) this.#storage.set(REVIEW_CARDS_KEY, text);
    this.#cards = next;
    this.refresh();
  }

  /** Recounts the cards due, for a clock that has moved on. */
  refresh(): void {
    const due = this.#queue().length;
    if (due !== this.#state.getState().due) this.#state.set({ due });
  }

  /** The cards to review now, in order: due ones (earliest first), then new ones up to today's limit. */
  dueCards(): ReviewCard[] {
    return this.#queue().map((stored) => stored.card);
  }

  schedule(id: string): CardSchedule | null {
    return this.#cards.find((stored) => stored.card.id === id)?.schedule ?? null;
  }

  /** Schedules the card's next review from the grade; null when the card is no longer in the deck. */
  grade(id: string, grade: ReviewGrade): CardSchedule | null {
    const stored = this.#cards.find((entry) => entry.card.id === id);
    if (!stored) return null;
    const now = this.#now();
    const before = stored.schedule;
    const schedule = fromFsrs(scheduler.next(toFsrs(before), new Date(now), grade).card);
    this.#cards = this.#cards.map((entry) => (entry === stored ? { card: stored.card, schedule, lastGrade: grade } : entry));
    const oldest = now - (RETENTION_DAYS + 1) * DAY_MS;
    this.#log = [
      ...this.#log.filter((entry) => entry.at >= oldest),
      { id, at: now, grade, wasNew: before.state === State.New, wasReview: before.state === State.Review },
    ];
    this.#storage.set(REVIEW_CARDS_KEY, JSON.stringify(this.#cards));
    this.#storage.set(REVIEW_LOG_KEY, JSON.stringify(this.#log));
    this.refresh();
    return schedule;
  }

  progress(): ReviewProgress {
    const now = this.#now();
    const endOfToday = dayStart(now) + DAY_MS;
    const since = now - RETENTION_DAYS * DAY_MS;
    const tests = this.#log.filter((entry) => entry.wasReview && entry.at >= since);
    const recalled = tests.filter((entry) => entry.grade !== Rating.Again).length;
    return {
      cards: this.#cards.length,
      learned: this.#cards.filter((stored) => stored.lastGrade !== undefined && stored.lastGrade !== Rating.Again).length,
      dueToday: this.#queue(endOfToday - 1).length,
      retention: tests.length === 0 ? null : Math.round((100 * recalled) / tests.length),
      reviews: this.#log.filter((entry) => entry.at >= since).length,
    };
  }

  #newLeftToday(now: number): number {
    const today = dayStart(now);
    const introduced = this.#log.filter((entry) => entry.wasNew && entry.at >= today && entry.at <= now).length;
    const limit = this.#dailyNewLimit();
    return Math.max(0, (Number.isFinite(limit) ? Math.floor(limit) : DEFAULT_DAILY_NEW) - introduced);
  }

  #queue(until: number = this.#now()): StoredCard[] {
    const due = this.#cards
      .filter((stored) => stored.schedule.state !== State.New && stored.schedule.due <= until)
      .sort((a, b) => a.schedule.due - b.schedule.due);
    const fresh = this.#cards.filter((stored) => stored.schedule.state === State.New);
    return [...due, ...fresh.slice(0, this.#newLeftToday(this.#now()))];
  }
}
