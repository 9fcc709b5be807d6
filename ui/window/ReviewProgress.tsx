// The progress view's "Review" section: how the spaced review of the learner's own
// corrections goes. Read once when the view opens, like the rest of the view.
import { useState } from "react";
import type { ReviewProgress as Progress } from "../core/reviewDeck";

export function ReviewProgress({ load }: { load: () => Progress }) {
  const [progress] = useState(load);
  return (
    <section className="progress-section" id="review-progress" aria-labelledby="review-progress-title">
      <h3 className="section-title" id="review-progress-title">
        Review
      </h3>
      {progress.cards === 0 ? (
        <div className="hint" id="review-progress-empty">
          Star a correction, or make the same mistake twice, and it comes back here for review.
        </div>
      ) : (
        <div className="pills">
          <span className="pill" id="review-learned">
            {progress.learned} of {progress.cards} cards learned
          </span>
          <span className="pill" id="review-due-today">
            {progress.dueToday} due today
          </span>
          <span className="pill" id="review-retention">
            {progress.retention === null ? "Retention: not yet measured" : `${progress.retention}% remembered (30 days)`}
          </span>
        </div>
      )}
    </section>
  );
}
