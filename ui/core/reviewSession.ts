// One sitting of review: the cards due when it opened, one at a time. The learner says
// or types the corrected sentence (after a hint if they like), sees it compared, and the
// card is graded: with the learner's own grade when they chose one, else the comparison's.

import { compareAnswer, gradeFor, type AnswerComparison, type ReviewGrade } from "./answerCheck";
import { StateCell, type Subscribable } from "./observable";
import type { ReviewCard } from "./reviewCards";
import type { ReviewDeck } from "./reviewDeck";

export interface SessionState {
  /** The card shown; null once every card of the sitting was graded (or there was none). */
  card: ReviewCard | null;
  /** 0-based place of the card in the sitting, and the sitting's size. */
  index: number;
  total: number;
  hinted: boolean;
  /** After an answer: how it compares, and the grade it earns. */
  checked: { answer: string; comparison: AnswerComparison; grade: ReviewGrade } | null;
  graded: number;
}

export class ReviewSession implements Subscribable<SessionState> {
  readonly #deck: Pick<ReviewDeck, "dueCards" | "grade">;
  readonly #cards: readonly ReviewCard[];
  readonly #state: StateCell<SessionState>;
  readonly #onChecked: (card: ReviewCard) => void;

  /** `onChecked`: after each answer (the window speaks the better phrasing then). */
  constructor(deck: Pick<ReviewDeck, "dueCards" | "grade">, onChecked: (card: ReviewCard) => void = () => {}) {
    this.#deck = deck;
    this.#cards = deck.dueCards();
    this.#onChecked = onChecked;
    this.#state = new StateCell<SessionState>(this.#at(0, 0));
  }

  getState = (): SessionState => this.#state.getState();
  subscribe = (listener: () => void) => this.#state.subscribe(listener);

  #at(index: number, graded: number): SessionState {
    return { card: this.#cards[index] ?? null, index, total: this.#cards.length, hinted: false, checked: null, graded };
  }

  /** Shows the span's suggestion; a right answer after it is graded Hard. */
  hint = (): void => {
    const state = this.#state.getState();
    if (state.card && !state.checked) this.#state.set({ ...state, hinted: true });
  };

  /** Compares the answer with the card's; a blank answer is not checked. */
  check = (answer: string): void => {
    const state = this.#state.getState();
    if (!state.card || state.checked || answer.trim() === "") return;
    const comparison = compareAnswer(answer, state.card.answer);
    this.#state.set({ ...state, checked: { answer, comparison, grade: gradeFor(comparison, state.hinted) } });
    this.#onChecked(state.card);
  };

  /**
   * Grades the card and moves on: `chosen` is the learner's own grade, which may come
   * before or instead of an answer; without one, the comparison's grade.
   */
  grade = (chosen?: ReviewGrade): void => {
    const state = this.#state.getState();
    if (!state.card) return;
    const grade = chosen ?? state.checked?.grade;
    if (grade === undefined) return;
    this.#deck.grade(state.card.id, grade);
    this.#state.set(this.#at(state.index + 1, state.graded + 1));
  };
}
