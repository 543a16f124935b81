// The import check's reply (the conversion tool's check of the chosen files) as the page
// reads it, and the question its warnings put before an import goes on.
export const MSG_CHECK_UNREADABLE = '確認の結果を読み取れませんでした';
export const MSG_NOT_IMPORTABLE = '読み込めないファイルです';

// {ok, errors, warnings, total}: ok only when the check passed the files and gave no
// error; a refusal always carries a reason; total is null when the reply has no count.
export function readCheck(reply) {
  if (!reply || typeof reply !== 'object') throw new Error(MSG_CHECK_UNREADABLE);
  const errors = Array.isArray(reply.errors) ? reply.errors.map(String) : [];
  const warnings = Array.isArray(reply.warnings) ? reply.warnings.map(String) : [];
  const ok = reply.ok === true && !errors.length;
  if (!ok && !errors.length) errors.push(typeof reply.error === 'string' && reply.error ? reply.error : MSG_NOT_IMPORTABLE);
  return { ok, errors, warnings, total: Number.isSafeInteger(reply.total_points) ? reply.total_points : null };
}

// The question before an import with warnings (lines: one per warning).
export function warningQuestion(lines, total = null) {
  const count = total === null ? '' : `（${total.toLocaleString('ja-JP')} 点）`;
  return `注意があります${count}:\n\n${lines.join('\n')}\n\nこのまま読み込みますか？`;
}
