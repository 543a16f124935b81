// Turns what a call rejected with into one line of text for the page: the program's
// error text (its commands answer in Japanese), or the message of a page-side error.
// Always plain text, shown with textContent.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error.error === 'string') return error.error;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

// A tool's reply that carries {ok: false, error} is a failure too.
export function toolFailure(reply) {
  if (reply && typeof reply === 'object' && reply.ok === true) return null;
  if (reply && typeof reply === 'object' && typeof reply.error === 'string') return reply.error;
  return '処理の結果を読み取れませんでした';
}

export const MSG_NO_PROJECT = '点群が開かれていません。「新しく始める」か「続きから開く」で開いてください';
