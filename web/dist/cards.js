// The link card under a line and the profile card of a clicked name, built from checked
// answers as text and images only; images never send the page's address.
import { element } from "./line.js";

function image(url, className, alt = "") {
  const img = document.createElement("img");
  img.className = className;
  img.src = url;
  img.alt = alt;
  img.referrerPolicy = "no-referrer";
  img.loading = "lazy";
  return img;
}

function outLink(url, text, className = "") {
  const a = element("a", className, text);
  a.href = url;
  a.target = "_blank";
  a.rel = "noopener noreferrer";
  return a;
}

export function linkCard(card, url) {
  const box = outLink(url, undefined, "link-card");
  if (card.image) box.append(image(card.image, "card-image"));
  if (card.site) box.append(element("div", "card-site", card.site));
  if (card.title) box.append(element("div", "card-title", card.title));
  if (card.description) box.append(element("div", "card-description", card.description));
  return box;
}

// `vod`: the channel's last broadcast, only once the server confirmed it is public.
export function profileCard(p, vod) {
  const box = element("div", "profile-card");
  box.setAttribute("role", "dialog");
  box.setAttribute("aria-label", `Profile of ${p.name}`);
  if (p.image) box.append(image(p.image, "profile-image", ""));
  box.append(element("strong", "profile-name", p.name));
  const facts = [];
  if (p.partner) facts.push("Partner");
  else if (p.affiliate) facts.push("Affiliate");
  if (p.followers !== null) facts.push(`${p.followers.toLocaleString()} followers`);
  if (p.created) facts.push(`since ${p.created.slice(0, 10)}`);
  if (facts.length) box.append(element("div", "profile-facts", facts.join(" · ")));
  if (p.bio) box.append(element("p", "profile-bio", p.bio));
  box.append(outLink(`https://www.twitch.tv/${p.login}`, "Channel on Twitch", "profile-channel"));
  if (vod) {
    box.append(document.createElement("br"), outLink(vod.url, `Last broadcast: ${vod.title || vod.url}`,
      "profile-vod"));
  }
  const close = element("button", "icon profile-close", "✕");
  close.type = "button";
  close.title = "Close";
  close.addEventListener("click", () => box.remove());
  box.prepend(close);
  return box;
}
