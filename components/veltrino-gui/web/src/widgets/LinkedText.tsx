// A received text with its addresses as links that never navigate the page: a click
// hands the address to the system.
import { findLinks } from "./links";

export function LinkedText({
  text,
  onOpen,
  webOnly = false,
}: {
  text: string;
  onOpen: (href: string) => void;
  webOnly?: boolean;
}) {
  return (
    <>
      {findLinks(text, webOnly).map((segment, index) =>
        segment.kind === "text" ? (
          <span key={index}>{segment.text}</span>
        ) : (
          <a
            key={index}
            href={segment.href}
            className={`text-link link-${segment.kind}`}
            onClick={(event) => {
              event.preventDefault();
              onOpen(segment.href);
            }}
          >
            {segment.text}
          </a>
        ),
      )}
    </>
  );
}
