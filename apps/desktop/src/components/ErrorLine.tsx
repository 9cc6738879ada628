/** A failure shown inline, read out at once. */
export function ErrorLine({ text }: { text: string }) {
  return (
    <div className="alert-inline" role="alert">
      {text}
    </div>
  );
}
