/** Offers a generated text as a file download under the given name. */
export function saveTextFile(fileName: string, text: string, mediaType: string, doc: Document = document): void {
  const url = URL.createObjectURL(new Blob([text], { type: mediaType }));
  const link = doc.createElement("a");
  link.href = url;
  link.download = fileName;
  link.style.display = "none";
  doc.body.appendChild(link);
  link.click();
  link.remove();
  // The web view fetches the blob after the click returns; revoking at once can leave
  // it with nothing to save.
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}
