// The Earth's fixed tables, as data: the built-in places (normalised name -> [latitude,
// longitude]; synonyms share one point), the aliases that turn the graph's country names into
// the outlines' names, the kinds of place drawn as points, and the kinds of lanes and cables.

const EARTH_PLACES = (() => {
  const table = {};
  const put = (names, lat, lon) => {
    for (const name of names) table[name] = [lat, lon];
  };
  put(["gaza", "gaza strip"], 31.45, 34.4);
  put(["west bank"], 31.95, 35.3);
  put(["jerusalem"], 31.78, 35.22);
  put(["tel aviv"], 32.08, 34.78);
  put(["kyiv", "kiev"], 50.45, 30.52);
  put(["kharkiv"], 49.99, 36.23);
  put(["odesa"], 46.48, 30.72);
  put(["donbas"], 48.3, 38.3);
  put(["donetsk"], 48.02, 37.8);
  put(["zaporizhzhia"], 47.84, 35.14);
  put(["crimea"], 45.0, 34.1);
  put(["kursk"], 51.73, 36.19);
  put(["moscow"], 55.76, 37.62);
  put(["st petersburg"], 59.94, 30.31);
  put(["strait of hormuz", "hormuz"], 26.6, 56.3);
  put(["red sea"], 20.0, 38.5);
  put(["bab el-mandeb"], 12.6, 43.3);
  put(["suez canal"], 30.6, 32.33);
  put(["taiwan strait"], 24.5, 119.5);
  put(["south china sea"], 12.0, 114.0);
  put(["strait of malacca"], 2.5, 101.3);
  put(["panama canal"], 9.1, -79.7);
  put(["black sea"], 43.4, 34.0);
  put(["baltic sea"], 58.0, 20.0);
  put(["arctic"], 80.0, 0.0);
  put(["sahel"], 14.5, 2.0);
  put(["kashmir"], 34.1, 74.8);
  put(["beijing"], 39.9, 116.4);
  put(["shanghai"], 31.23, 121.47);
  put(["shenzhen"], 22.54, 114.06);
  put(["hong kong"], 22.32, 114.17);
  put(["macau"], 22.2, 113.55);
  put(["singapore"], 1.35, 103.82);
  put(["tokyo"], 35.68, 139.69);
  put(["seoul"], 37.57, 126.98);
  put(["pyongyang"], 39.04, 125.76);
  put(["manila"], 14.6, 120.98);
  put(["washington", "washington dc"], 38.9, -77.04);
  put(["new york"], 40.71, -74.01);
  put(["wall street"], 40.71, -74.01);
  put(["silicon valley"], 37.39, -122.06);
  put(["california"], 36.78, -119.42);
  put(["texas"], 31.0, -99.9);
  put(["florida"], 27.99, -81.76);
  put(["brussels", "european union", "eu"], 50.85, 4.35);
  put(["nato"], 50.88, 4.42);
  put(["united nations"], 40.75, -73.97);
  put(["london"], 51.51, -0.13);
  put(["paris"], 48.86, 2.35);
  put(["berlin"], 52.52, 13.4);
  put(["rome"], 41.9, 12.5);
  put(["madrid"], 40.42, -3.7);
  put(["warsaw"], 52.23, 21.01);
  put(["tehran"], 35.69, 51.39);
  put(["beirut"], 33.89, 35.5);
  put(["damascus"], 33.51, 36.29);
  put(["baghdad"], 33.31, 44.36);
  put(["riyadh"], 24.71, 46.68);
  put(["doha"], 25.29, 51.53);
  put(["dubai"], 25.2, 55.27);
  put(["abu dhabi"], 24.45, 54.38);
  put(["ankara"], 39.93, 32.86);
  put(["istanbul"], 41.01, 28.98);
  put(["cairo"], 30.04, 31.24);
  put(["new delhi", "delhi"], 28.61, 77.21);
  put(["mumbai"], 19.08, 72.88);
  put(["islamabad"], 33.68, 73.05);
  put(["kabul"], 34.56, 69.21);
  put(["port-au-prince"], 18.59, -72.31);
  put(["caracas"], 10.48, -66.9);
  put(["mexico city"], 19.43, -99.13);
  put(["ottawa"], 45.42, -75.7);
  put(["brasilia"], -15.79, -47.88);
  put(["buenos aires"], -34.6, -58.38);
  put(["lagos"], 6.52, 3.38);
  put(["khartoum"], 15.5, 32.56);
  put(["addis ababa"], 9.03, 38.74);
  put(["nairobi"], -1.29, 36.82);
  put(["johannesburg"], -26.2, 28.05);
  put(["canberra"], -35.28, 149.13);
  put(["sydney"], -33.87, 151.21);
  put(["jakarta"], -6.21, 106.85);
  put(["kuala lumpur"], 3.14, 101.69);
  put(["hanoi"], 21.03, 105.85);
  put(["bangkok"], 13.76, 100.5);
  put(["yangon"], 16.87, 96.2);
  put(["minsk"], 53.9, 27.57);
  put(["tallinn"], 59.44, 24.75);
  put(["riga"], 56.95, 24.11);
  put(["vilnius"], 54.69, 25.28);
  put(["helsinki"], 60.17, 24.94);
  put(["stockholm"], 59.33, 18.07);
  put(["baku"], 40.41, 49.87);
  put(["tbilisi"], 41.72, 44.79);
  put(["yerevan"], 40.18, 44.51);
  put(["nagorno-karabakh"], 39.82, 46.75);
  put(["greenland"], 72.0, -40.0);
  return Object.freeze(table);
})();

// The graph's names for countries -> the names the country outlines use (all normalised).
const EARTH_COUNTRY_ALIASES = Object.freeze({
  "united states": "united states of america",
  "usa": "united states of america",
  "us": "united states of america",
  "america": "united states of america",
  "uk": "united kingdom",
  "britain": "united kingdom",
  "great britain": "united kingdom",
  "democratic republic of the congo": "dem. rep. congo",
  "dr congo": "dem. rep. congo",
  "drc": "dem. rep. congo",
  "republic of the congo": "congo",
  "czech republic": "czechia",
  "ivory coast": "côte d'ivoire",
  "cote d'ivoire": "côte d'ivoire",
  "south sudan": "s. sudan",
  "central african republic": "central african rep.",
  "bosnia and herzegovina": "bosnia and herz.",
  "dominican republic": "dominican rep.",
  "equatorial guinea": "eq. guinea",
  "north macedonia": "macedonia",
  "turkiye": "turkey",
  "türkiye": "turkey",
  "burma": "myanmar",
  "palestinian territories": "palestine",
  "state of palestine": "palestine",
  "solomon islands": "solomon is.",
  "western sahara": "w. sahara",
  "falkland islands": "falkland is.",
  "russian federation": "russia",
  "korea, south": "south korea",
  "republic of korea": "south korea",
  "north korea": "north korea",
  "dprk": "north korea",
  "uae": "united arab emirates",
  "vatican": "vatican",
  "holy see": "vatican",
});

// Kinds of place that are points (a place of another kind yields to a point of its country).
const EARTH_POINT_KINDS = new Set(["city", "capital", "seat", "base", "industrial"]);

// Shipping lanes by kind (`m`); any other kind draws as a container lane.
const EARTH_LANE_KINDS = Object.freeze({
  container: { colour: "#cfe6f2", label: "CONTAINERS" },
  bulk: { colour: "#cfe6f2", label: "BULK" },
  grain: { colour: "#d4ecbf", label: "GRAIN" },
  tanker: { colour: "#f0cf9c", label: "OIL" },
  lng: { colour: "#f0cf9c", label: "LNG" },
  arctic: { colour: "#a9dcff", label: "ARCTIC" },
});

// Cables by kind (`m`): power cables, and any other kind as an undersea cable.
const EARTH_CABLE_KINDS = Object.freeze({
  power: { colour: "#ffd58a", label: "POWER CABLE" },
  other: { colour: "#b8a8ff", label: "UNDERSEA CABLE" },
});
