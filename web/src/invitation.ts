// A link is an invitation: "#freunde" after the page's address names the
// table, and the name line the page sends is the one the desktop's connect
// screen would send for it ("Anna #freunde").

// The table a link's fragment names, or "" for the default table.
export function tableOfFragment(fragment: string): string {
  let text = fragment.startsWith("#") ? fragment.slice(1) : fragment;
  try {
    text = decodeURIComponent(text);
  } catch {
    // A fragment that is no valid %-escape is taken as it stands.
  }
  return text.trim();
}

// The table a name line sits at, or "" for the default table: what follows
// the last " #", or a whole line that starts with "#".
export function tableOfNameLine(line: string): string {
  const trimmed = line.trim();
  const marker = trimmed.lastIndexOf(" #");
  if (marker >= 0) return trimmed.slice(marker + 2).trim();
  return trimmed.startsWith("#") ? trimmed.slice(1).trim() : "";
}

// The name part of a name line ("Anna #freunde" -> "Anna").
export function nameOfLine(line: string): string {
  const trimmed = line.trim();
  const marker = trimmed.lastIndexOf(" #");
  if (marker >= 0) return trimmed.slice(0, marker).trim();
  return trimmed.startsWith("#") ? "" : trimmed;
}

// The name line for what the player typed: a typed table wins over the
// link's; an empty name is the server's "Spieler", as on the desktop.
export function composeNameLine(typed: string, linkTable: string): string {
  const name = typed.trim();
  const typesTable = name.startsWith("#") || name.includes(" #");
  if (typesTable || linkTable === "") return name === "" ? "Spieler" : name;
  return `${name} #${linkTable}`.trim();
}

// The link that invites to a table: the page's own address with the table
// as its fragment, or without one for the default table.
export function invitationLink(pageUrl: string, table: string): string {
  const url = new URL(pageUrl);
  url.hash = table === "" ? "" : encodeURIComponent(table);
  return url.toString();
}
