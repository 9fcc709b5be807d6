// The progress view ("Your language map"): the report is computed once when the
// dialog opens and stays as it is while the dialog is open. Reading a long history back
// takes longer than a frame, so the dialog is drawn first and the report right after.

import { useEffect, useState, type ReactNode } from "react";
import { computeProgress, type ProgressReport } from "../core/statistics";
import {
  AXES,
  CHART_CENTRE,
  CHART_SIZE,
  GRID_FRACTIONS,
  LABEL_FRACTION,
  PROGRESS_TEXTS,
  axisPoint,
  barHeight,
  barTooltip,
  gridOutline,
  labelAnchor,
  levelSegments,
  pillTexts,
  pointList,
  scoreTone,
  skillShape,
  trendDateLabel,
  trendDayLabel,
} from "../core/statisticsView";
import type { Conversation } from "../core/records";
import { afterNextPaint } from "./afterPaint";
import "./progress.css";

interface ProgressViewProps {
  /** Every stored conversation (the history's loadAll). */
  loadAll: () => readonly Conversation[];
}

export function ProgressView({ loadAll }: ProgressViewProps) {
  const [report, setReport] = useState<ProgressReport | null>(null);
  // The loader of the opening: the window redraws the dialog with a new function at times.
  const [load] = useState(() => loadAll);
  useEffect(() => afterNextPaint(() => setReport(computeProgress(load()))), [load]);
  if (!report) return <div className="progress-pending" id="progress-pending" aria-busy="true" />;
  if (!report.enough)
    return (
      <div className="hint" id="progress-not-enough">
        {PROGRESS_TEXTS.notEnough}
      </div>
    );
  return (
    <div className="progress" id="progress-report">
      <LevelBar report={report} />
      <div className="level-line" id="progress-level">
        {report.level.label} <span className="level-code">{report.level.code}</span>
      </div>
      <SkillChart report={report} />
      <div className="pills">
        {pillTexts(report).map((text) => (
          <span className="pill" key={text}>
            {text}
          </span>
        ))}
      </div>
      {report.topMistakes.length > 0 ? <Mistakes report={report} /> : null}
      {report.trend.length >= 2 ? <Trend report={report} /> : null}
      <div className="hint progress-note">{PROGRESS_TEXTS.note}</div>
    </div>
  );
}

function LevelBar({ report }: { report: ProgressReport }) {
  return (
    <div className="level-bar" aria-hidden="true">
      {levelSegments(report.level.index).map(({ code, state }) => (
        <span key={code} className={`level-seg ${state}`}>
          {code}
        </span>
      ))}
    </div>
  );
}

export function SkillChart({ report }: { report: ProgressReport }) {
  const outer = gridOutline(1);
  return (
    <svg
      className="skill-chart"
      id="skill-chart"
      viewBox={`0 0 ${CHART_SIZE} ${CHART_SIZE}`}
      width={280}
      height={280}
      role="img"
      aria-label={PROGRESS_TEXTS.chartName}
    >
      {GRID_FRACTIONS.map((fraction) => (
        <polygon key={fraction} className="chart-grid" points={pointList(gridOutline(fraction))} />
      ))}
      {outer.map((point, axis) => (
        <line key={axis} className="chart-grid" x1={CHART_CENTRE} y1={CHART_CENTRE} x2={point.x} y2={point.y} />
      ))}
      <polygon className="chart-shape" id="skill-shape" points={pointList(skillShape(report.scores))} />
      {AXES.map(({ name, key }, axis) => {
        const at = axisPoint(axis, LABEL_FRACTION);
        const score = report.scores[key];
        const anchor = labelAnchor(axis);
        return (
          <g key={key} className="chart-label">
            <text className={`chart-score ${scoreTone(score)}`} x={at.x} y={at.y - 5} textAnchor={anchor}>
              {`${score}%`}
            </text>
            <text className="chart-axis" x={at.x} y={at.y + 10} textAnchor={anchor} dominantBaseline="hanging">
              {name}
            </text>
          </g>
        );
      })}
    </svg>
  );
}

/** A section of the report under its heading (`id`, which names the section). */
function ProgressSection({ id, title, children }: { id: string; title: string; children: ReactNode }) {
  return (
    <section className="progress-section" aria-labelledby={id}>
      <h3 className="section-title" id={id}>
        {title}
      </h3>
      {children}
    </section>
  );
}

function Mistakes({ report }: { report: ProgressReport }) {
  return (
    <ProgressSection id="progress-mistakes" title={PROGRESS_TEXTS.mistakesTitle}>
      <ul className="mistakes">
        {report.topMistakes.map((mistake) => (
          <li key={mistake.label} className="mistake">
            <span dir="auto">{mistake.label}</span>
            <b className="mistake-count">{`×${mistake.count}`}</b>
          </li>
        ))}
      </ul>
    </ProgressSection>
  );
}

function Trend({ report }: { report: ProgressReport }) {
  // Each day's column is a stop for the keyboard, named by its date and accuracy; the
  // accuracy is written above it, and its track shows where 100 % would reach.
  return (
    <ProgressSection id="progress-trend" title={PROGRESS_TEXTS.trendTitle}>
      <ol className="trend">
        {report.trend.map((day) => (
          <li className="trend-day" key={day.date}>
            <div className="trend-value" aria-hidden="true">{`${day.accuracy}%`}</div>
            <div className="trend-bars" role="img" tabIndex={0} aria-label={trendDayLabel(day)} title={barTooltip(day)}>
              <div className="trend-track">
                <div className="trend-bar" title={barTooltip(day)} style={{ height: `${barHeight(day.accuracy)}px` }} />
              </div>
            </div>
            <div className="trend-date" aria-hidden="true">
              {trendDateLabel(day.date)}
            </div>
          </li>
        ))}
      </ol>
    </ProgressSection>
  );
}
